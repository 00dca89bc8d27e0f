# Thin front over the CMake presets. `make run` and `make test` install what
# they need first (scripts/setup is idempotent and quick when all is present).
.PHONY: setup build run test check test-asan test-tsan fuzz bench clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target ovixd testcam
	@echo "built: $(CURDIR)/build/release/bin/ovixd"

run: build
	@bash scripts/demo

# The whole suite: debug build, then again under AddressSanitizer and UBSan,
# then a short fuzz run over the parsers of outside input. The debug suite runs
# last so its CTest summary closes the output.
test: setup
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory check

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j $(JOBS)

# The concurrency-heavy modules under ThreadSanitizer.
TSAN_TESTS = stream_test base_test http_test auth_test
test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/$$t --gtest_brief=1 || exit 1; done

# Debug build and suite only, for quick iterations.
check:
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)
	@ctest --preset debug -j $(JOBS)

fuzz:
	@bash scripts/fuzz $(FUZZ_SECONDS)

FUZZ_SECONDS ?= 30

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bash scripts/bench

clean:
	rm -rf build
