/*
 * Tests the base layer: error wrapping, context cancellation, log formatting and rate limiting,
 * whole-file writes and TCP dialling. Failures are mostly provoked for real, with a lowered
 * file-size limit, a directory in the target's place or a full accept queue, while a hand-driven
 * clock and substitute write functions cover what the system cannot produce on demand. Umask,
 * file-size limit and signal handler belong to the whole process, so the tests that change them
 * put them back and cannot share the process with others running at the same time. A true Error
 * means failure.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/net.h"
#include "base/ratelimit.h"
#include "support/httpclient.h"

namespace ovix {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsTextAndIdentity) {
  Error inner = Error::New("open x: no such file");
  Error outer = Error::Wrap("read config", inner);
  EXPECT_EQ(outer.message(), "read config: open x: no such file");
  EXPECT_TRUE(Error::Is(outer, inner));
  // Is must not match everything: the wrapped error is unrelated to ErrNotFound.
  EXPECT_FALSE(Error::Is(outer, ErrNotFound));
  // Same text, different identity.
  EXPECT_FALSE(Error::Is(Error::New("not found"), ErrNotFound));
  // The search follows the chain through two layers of wrapping.
  EXPECT_TRUE(Error::Is(Error::Wrap("a", Error::Wrap("b", ErrNotFound)), ErrNotFound));
  // Wrapped gets a complete text that does not mention the cause, yet the cause must still be
  // found by identity.
  Error custom = Error::Wrapped("ffmpeg: exit status 1 (stderr: boom)", ErrCanceled);
  EXPECT_TRUE(Error::Is(custom, ErrCanceled));
  // A default Error stands for success: it tests false and has an empty message.
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithCancel(child);
  // Cancelling the middle of the chain shows both directions at once: the grandchild below ends
  // and the parent above goes on.
  child->Cancel();
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(Error::Is(grandchild->Err(), ErrCanceled));
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(parent->Err());
}

TEST(Context, DeadlineFiresAndChildInheritsEarlierDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  // The child asks for an hour under a parent with 50 ms left, so its effective deadline must be
  // cut to the parent's.
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_LE(*child->Deadline(), *parent->Deadline());
  // WaitFor returns true when the context ends within the wait. The 5 s are slack for a slow
  // machine; the end is due after about 50 ms.
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Error::Is(child->Err(), ErrDeadlineExceeded));
  // A deadline already in the past must end the context on creation, without any wait.
  auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(Context, HooksRunOnceAndReleasedHooksNever) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, released{0};
  // The returned handle has to be kept, because its destruction releases the hook.
  auto h1 = ctx->OnDone([&] { ++ran; });
  {
    // Leaving the inner scope destroys h2 before the cancel, so this hook must not run.
    auto h2 = ctx->OnDone([&] { ++released; });
  }
  ctx->Cancel();
  // A second cancel changes nothing: ran stays at 1.
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(released, 0);
  // A hook on a finished context runs at once.
  auto h3 = ctx->OnDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, ReleasingWaitsForARunningHook) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  // The 100 ms sleep keeps the hook running long enough for the release below to overlap it.
  auto hook = ctx->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // Cancelling on another thread leaves this one free to release the hook while it is still
  // running.
  std::thread canceller([&] { ctx->Cancel(); });
  while (!started) std::this_thread::yield();
  // The spin above guarantees that the hook has begun, so Release has to block until the hook
  // returns. Returning earlier would leave finished false.
  hook.Release();
  // Whoever releases a hook may free what the hook touches right after.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Log, RecordFormat) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Level::kInfo);
  logger.Debug("hidden");
  // Three calls yield two lines, since the Debug record lies below the logger's level.
  logger.Info("ovixd listening", {{"addr", ":8085"}, {"cameras", 2}, {"ok", true}});
  // Fields given to With come before those of the call. A value with a space is quoted, and an
  // empty one appears as "" so that the key does not look cut off.
  logger.With({{"cam", "front door"}})
      .Warn("x=y", {{"err", Error::New("dial: refused")}, {"took", 1500ms}, {"empty", ""}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time varies, so its shape alone is matched: milliseconds, then Z or a numeric offset. The
  // pattern is anchored at both ends, so extra text would fail.
  std::regex first(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="ovixd listening" addr=:8085 cameras=2 ok=true$)");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_NE(lines[1].find(
                R"( level=WARN msg="x=y" cam="front door" err="dial: refused" took=1.5s empty="")"),
            std::string::npos)
      << lines[1];
}

TEST(Log, QuotingAndDurations) {
  // Quoting is due for empty text, blanks, '=', quotes, control characters, invalid UTF-8 such as
  // a lone 0xff, and the no-break space (0xc2 0xa0). A printable non-ASCII letter stays bare.
  struct Case {
    std::string in;
    bool quote;
  } quoting[] = {
      {"plain", false},  {"", true},          {"a b", true},
      {"k=v", true},     {"say\"hi\"", true}, {"line\nbreak", true},
      {"ümlaut", false}, {"\xff", true},      {"/api/x?y", false},
      {"tab\t", true},   {"\xc2\xa0", true},
  };
  for (const auto& c : quoting) EXPECT_EQ(log::NeedsQuoting(c.in), c.quote) << c.in;
  // A newline has a short escape, whereas byte 0x01 has none and becomes \x01.
  EXPECT_EQ(log::Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");

  // From a minute up, smaller units are kept even when zero: 120 s is "2m0s". Below a second one
  // unit is used with a fraction, so 1500 ns is "1.5µs". 3723500 ms splits into 3600 s, 120 s and
  // 3.5 s, hence "1h2m3.5s".
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } durations[] = {
      {0ns, "0s"},        {1500ms, "1.5s"},  {120s, "2m0s"},   {3600s, "1h0m0s"},
      {250ms, "250ms"},   {1500ns, "1.5µs"}, {999ns, "999ns"}, {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"}, {61s, "1m1s"},     {100ms, "100ms"},
  };
  for (const auto& c : durations) EXPECT_EQ(log::FormatDuration(c.d), c.text);
}

TEST(LogLimiter, OneReportPerIntervalPerKeyCountingTheRest) {
  log::LogLimiter::Clock::time_point now{};
  // The limiter reads the time through this lambda, so the test moves the clock by changing now
  // and never sleeps.
  log::LogLimiter lim(30s, 1024, [&] { return now; });
  // Starting at -1 proves that Allow writes the 0 itself.
  int64_t suppressed = -1;
  EXPECT_TRUE(lim.Allow("cam1 lost", &suppressed));
  EXPECT_EQ(suppressed, 0);
  // A flood inside the interval is held back and counted; another key is not.
  for (int i = 0; i < 1000; ++i) {
    // A thousand steps of 10 ms reach 10 s, well inside the 30 s interval.
    now += 10ms;
    EXPECT_FALSE(lim.Allow("cam1 lost", &suppressed));
  }
  EXPECT_TRUE(lim.Allow("cam2 lost", &suppressed));
  EXPECT_EQ(suppressed, 0);
  // One millisecond short of the interval the key is still held; at exactly 30 s it reports.
  now = log::LogLimiter::Clock::time_point{} + 29999ms;
  EXPECT_FALSE(lim.Allow("cam1 lost"));
  now += 1ms;
  EXPECT_TRUE(lim.Allow("cam1 lost", &suppressed));
  // The 1000 held back in the loop plus the one at 29,999 ms, which counts even though no counter
  // was passed.
  EXPECT_EQ(suppressed, 1001);
  // The count starts again after a report; a quiet key reports at once.
  now += 1s;
  EXPECT_FALSE(lim.Allow("cam1 lost"));
  // This is 61 s after the last report, with one message held back in between.
  now += 60s;
  EXPECT_TRUE(lim.Allow("cam1 lost", &suppressed));
  EXPECT_EQ(suppressed, 1);
  EXPECT_TRUE(lim.Allow("cam2 lost", &suppressed));
  EXPECT_EQ(suppressed, 0);
}

TEST(LogLimiter, KeyTableStaysBoundedUnderManyKeys) {
  log::LogLimiter::Clock::time_point now{};
  // Room for 8 keys, so the loop below must push entries out to stay within the bound.
  log::LogLimiter lim(30s, 8, [&] { return now; });
  EXPECT_TRUE(lim.Allow("steady"));
  // All 10,000 keys arrive within 10 s, less than the 30 s interval. No entry has gone stale, so
  // the bound can hold only by dropping keys that are still being limited.
  for (int i = 0; i < 10000; ++i) {
    now += 1ms;
    EXPECT_TRUE(lim.Allow("key" + std::to_string(i)));
    ASSERT_LE(lim.Keys(), 8u);
  }
  // The oldest key was forgotten, so it reports again; the newest is held.
  EXPECT_TRUE(lim.Allow("steady"));
  // Making room for "steady" must cost the oldest entry and not this one, which was added last.
  EXPECT_FALSE(lim.Allow("key9999"));
}

TEST(Files, WriteAtomicReplacesWholeFileAndLeavesNoTemp) {
  // The process id keeps test runs in parallel processes out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("ovix-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.json").string();
  // The first text is longer than the second, so overwriting in place without truncation would
  // leave a visible tail.
  ASSERT_FALSE(files::WriteAtomic(path, "first version, longer"));
  ASSERT_FALSE(files::WriteAtomic(path, "second", 0600));
  EXPECT_EQ(*files::ReadAll(path), "second");
  struct stat st;
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that just state.json is there and the temporary is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A directory that does not exist: an error, nothing written.
  Error err = files::WriteAtomic((dir / "missing" / "x").string(), "data");
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("No such file"), std::string::npos) << err.message();
  EXPECT_FALSE(files::ReadAll((dir / "nope").string()).has_value());
  std::filesystem::remove_all(dir);
}

// A directory of its own for a test, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("ovix-" + name + "-" + std::to_string(::getpid()))) {
    // Clears what an interrupted run with the same process id may have left.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  // Sorted because directory iteration has no defined order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Files may not grow past limit bytes while it lives: a write beyond fails
// with EFBIG, as on a full disk (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The default action of SIGXFSZ ends the process; with the signal ignored, write returns the
    // error instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    // Lowers the soft limit alone. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // The limit goes back first and the handler second, so the default action is never active under
  // the low limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(Files, FailedWritesLeaveTheOldFileIntactAndNoTemp) {
  // 64 KiB against a limit of 4096 bytes: the kernel accepts the first 4096 and refuses the rest,
  // so the failure comes after part of the data is on disk.
  const std::string big(64 * 1024, 'n');
  struct Case {
    const char* name;
    bool target_is_dir;    // the name is taken by a directory: rename fails
    rlim_t size_limit;     // 0: none; else a write beyond it fails midway
    const char* want_err;  // part of the error text
  } cases[] = {
      {"write fails midway", false, 4096, "File too large"},
      {"rename over a directory fails", true, 0, "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("atomic");
    std::string path = (dir.path / "state").string();
    if (c.target_is_dir) {
      // The nested directory gives the later check something to find, proving that the target was
      // left whole.
      std::filesystem::create_directories(dir.path / "state" / "inner");
    } else {
      ASSERT_FALSE(files::WriteAtomic(path, "old contents"));
    }
    Error err;
    {
      // The limit binds the whole process, so it covers this one write and ends before the checks,
      // whose output may itself go to a file.
      std::optional<FileSizeLimit> limit;
      if (c.size_limit) limit.emplace(c.size_limit);
      err = files::WriteAtomic(path, big);
    }
    ASSERT_TRUE(err);
    // The error names the path the caller passed, not that of the temporary.
    EXPECT_NE(err.message().find("write " + path + ": "), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(c.want_err), std::string::npos) << err.message();
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"state"});  // no temporary left
    if (c.target_is_dir) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.path / "state" / "inner"));
    } else {
      EXPECT_EQ(*files::ReadAll(path), "old contents");
    }
  }
}

TEST(Files, WriteAtomicSetsTheModeWhateverTheUmask) {
  ScratchDir dir("mode");
  // Under umask 077 a create with 0644 yields 0600, so the mode has to be set explicitly after
  // creation.
  mode_t old = ::umask(077);
  Error err = files::WriteAtomic((dir.path / "shared").string(), "x", 0644);
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ::stat((dir.path / "shared").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Files, WriteNewCreatesOnlyWhenAbsentAndNeverLeavesATornFile) {
  ScratchDir dir("new");
  std::string path = (dir.path / "secret").string();
  // The result has three outcomes: true for created, false for already present, and an error for a
  // failed step.
  auto first = files::WriteNew(path, "one\n", 0600);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(*first);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Present: not written, left as it was.
  auto second = files::WriteNew(path, "two\n", 0600);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(*files::ReadAll(path), "one\n");
  // A write that fails midway removes what it created.
  std::string other = (dir.path / "other").string();
  Result<bool> failed = false;
  {
    FileSizeLimit limit(4096);
    failed = files::WriteNew(other, std::string(64 * 1024, 'n'), 0600);
  }
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 can match at the very start only, which makes it a prefix test.
  EXPECT_EQ(failed.error().message().rfind("write " + other + ": ", 0), 0u)
      << failed.error().message();
  // A partial file left here would make the next WriteNew report "already present" and keep the
  // torn contents for good.
  EXPECT_FALSE(std::filesystem::exists(other));
  // A missing directory: the open step is named.
  auto missing = files::WriteNew((dir.path / "no" / "x").string(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("open ", 0), 0u) << missing.error().message();
}

// A loopback listener; with a full accept queue a connect to it is neither
// accepted nor refused but waits (the kernel drops the SYNs).
class Listener {
 public:
  // The port stays 0 in the address, so the kernel picks a free one and getsockname reads it back.
  explicit Listener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, full ? 0 : 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = std::to_string(ntohs(sa.sin_port));
    if (full) {
      // Linux still queues one connection at a backlog of 0. The filler takes that place and is
      // never accepted, so the next connect finds the queue full.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
  ~Listener() {
    // The filler exists only in the full case and is -1 otherwise.
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1;
  std::string port_;
};

TEST(Net, DialTCPConnectsAndNamesWhatFailed) {
  Listener open(false);
  for (bool nonblocking : {false, true}) {
    auto fd = net::DialTCP(Context::Background(), "127.0.0.1", open.port(),
                           {.timeout = 5s, .no_delay = true, .nonblocking = nonblocking});
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // The descriptor's blocking mode must follow the option, whatever mode was used while
    // connecting.
    EXPECT_EQ((::fcntl(*fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
    // Close-on-exec keeps the socket from leaking into child processes.
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*fd);
  }
  const std::string closed = std::to_string(testing::FreePort());
  auto refused = net::DialTCP(Context::Background(), "127.0.0.1", closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");
  // A label takes the place of host and port in the message.
  auto labelled = net::DialTCP(Context::Background(), "127.0.0.1", closed, {.label = "camera"});
  ASSERT_FALSE(labelled.has_value());
  EXPECT_EQ(labelled.error().message(), "dial tcp camera: connect: connection refused");

  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  // The listener would accept, so nothing but the cancelled context can make this fail.
  auto cancelled = net::DialTCP(done, "127.0.0.1", open.port());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Error::Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();
}

TEST(Net, AHangingConnectEndsAtItsTimeoutOrWithItsContext) {
  Listener full(true);
  auto timed = net::DialTCP(Context::Background(), "127.0.0.1", full.port(), {.timeout = 200ms});
  ASSERT_FALSE(timed.has_value());
  // The dialler's own time-out reads like the system's connect time-out, with no mention of a
  // context.
  EXPECT_EQ(timed.error().message(),
            "dial tcp 127.0.0.1:" + full.port() + ": connect: connection timed out");

  // No time-out of its own: the context's end aborts it.
  auto ctx = Context::WithCancel(Context::Background());
  // Captures the shared pointer by value, so the context lives as long as the thread; jthread
  // joins by itself, even when an assertion returns early.
  std::jthread cancel([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  // Blocks until the other thread cancels after 200 ms, which shows that a pending connect is
  // woken and not merely checked beforehand.
  auto cancelled = net::DialTCP(ctx, "127.0.0.1", full.port());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Error::Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();
}

TEST(Net, SplitHostPort) {
  struct {
    const char* addr;
    const char* host;
    const char* port;
  } cases[] = {
      {"cam.local:8554", "cam.local", "8554"},
      {"cam.local", "cam.local", "554"},
      {"10.0.0.2:1", "10.0.0.2", "1"},
      {"[::1]:8554", "::1", "8554"},
      {"[fe80::1]", "fe80::1", "554"},
      {"", "", "554"},
  };
  for (const auto& c : cases) {
    // 554 is used when the address has no port. Brackets are removed, and colons inside them do
    // not separate a port, so "[fe80::1]" gives host "fe80::1" with 554.
    auto [host, port] = net::SplitHostPort(c.addr, "554");
    EXPECT_EQ(host, c.host) << c.addr;
    EXPECT_EQ(port, c.port) << c.addr;
  }
}

// A file that stops taking bytes (write returns 0) ends the write with an
// error after one such call; short writes and EINTR are resumed.
TEST(Files, WriteFullResumesShortWritesAndStopsWhenNothingIsTaken) {
  // The write functions below capture nothing, so they share their state through statics, which
  // must be reset before each case.
  static std::string taken;
  static int calls;
  struct Case {
    const char* name;
    files::WriteFn fn;
    bool ok;
    std::string taken;
  };
  const Case cases[] = {
      {"two bytes at a time",
       [](int, const void* p, size_t) -> ssize_t {
         // Six bytes at two per call need exactly three calls, each starting where the last one
         // stopped.
         ++calls;
         taken.append(static_cast<const char*>(p), 2);
         return 2;
       },
       true, "abcdef"},
      {"interrupted first",
       [](int, const void* p, size_t n) -> ssize_t {
         // The first call fails with EINTR having taken nothing, so the second must offer all six
         // bytes again.
         if (++calls == 1) {
           errno = EINTR;
           return -1;
         }
         taken.append(static_cast<const char*>(p), n);
         return static_cast<ssize_t>(n);
       },
       true, "abcdef"},
      {"stalls after three bytes",
       [](int, const void* p, size_t) -> ssize_t {
         // Bounded so that a writer which keeps retrying still ends.
         if (++calls > 1000) {
           errno = EIO;
           return -1;
         }
         // The first call takes "abc" and the second returns 0, where the write must give up.
         // Treating 0 as a short write would repeat the call without progress.
         if (taken.size() >= 3) return 0;
         taken.append(static_cast<const char*>(p), 3);
         return 3;
       },
       false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taken.clear();
    calls = 0;
    // The descriptor is -1 because the substitute functions ignore it.
    Error err = files::WriteFull(-1, "abcdef", c.fn);
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(taken, c.taken);
    // The cases need 3, 2 and 2 calls, so a higher count means pointless retries.
    EXPECT_LE(calls, 3);
  }
}

}  // namespace
}  // namespace ovix
