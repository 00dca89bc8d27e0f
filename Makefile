# Thin front over the CMake presets. `make run` and `make test` install what
# they need first (scripts/setup is idempotent and quick when all is present).
.PHONY: setup build run test check test-asan test-tsan fuzz fuzz-long bench clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target ovixd ovix-snapjpeg testcam
	@echo "built: $(CURDIR)/build/release/bin/ovixd"

run: build
	@bash scripts/demo

# The whole suite: debug build, then again under AddressSanitizer and UBSan,
# then a short fuzz run over the parsers of outside input. The debug suite runs
# last so its CTest summary closes the output.
test: setup
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory fuzz FUZZ_LONG_SECONDS=$(FUZZ_SECONDS)
	@$(MAKE) --no-print-directory check

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j $(JOBS)

# The concurrency-heavy modules under ThreadSanitizer (the RTSP client and
# source need the test camera, which is built without it).
TSAN_TESTS = stream_test base_test http_test auth_test rtsp_test source_test storage_test playback_test restream_test
test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TESTS) testcam
	@for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/$$t --gtest_brief=1 || exit 1; done

# Debug build and suite only, for quick iterations.
check:
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)
	@ctest --preset debug -j $(JOBS)

# Seconds per fuzz target. The HTTP and RTSP parsers face the network and get
# FUZZ_LONG_SECONDS (5 minutes) when `make fuzz` runs alone; `make test` and CI
# keep 30 s for every target.
FUZZ_SECONDS ?= 30
FUZZ_LONG_SECONDS ?= 300
fuzz:
	@bash scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_LONG_SECONDS)

# Ten minutes each for the HTTP and RTSP targets (FUZZ_LONG_SECONDS=N changes it).
fuzz-long:
	@bash scripts/fuzz $(FUZZ_SECONDS) $(if $(filter file,$(origin FUZZ_LONG_SECONDS)),600,$(FUZZ_LONG_SECONDS))

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bash scripts/bench

clean:
	rm -rf build
