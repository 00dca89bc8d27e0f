/*
 * Runs real children through Run, RunTool and Child and compares outputs, error texts and exit
 * states. It needs sh, cat, sleep and ffmpeg in PATH. Each test ends by checking that the process
 * has no child left, so a missed reap shows up as a failure there.
 */
#include "proc/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "support/tempdir.h"

namespace ovix::proc {
namespace {

using namespace std::chrono_literals;

// No child of this process is left, running or zombie.
void ExpectNoChildren() {
  // waitpid would return 0 for a child still running and a pid for a zombie; -1 with ECHILD means
  // there is neither. errno is cleared first so that an old value cannot pass the check.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

ContextPtr Timeout(Duration d) { return Context::WithTimeout(Context::Background(), d); }

TEST(Run, OutputExitStatusAndMissingProgram) {
  auto ok = proc::Run(Timeout(10s), {"sh", "-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.err);
  // Both streams go into one pipe, which is why the order of the two echoes can be compared.
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto only_err =
      proc::Run(Timeout(10s), {"sh", "-c", "echo out; echo err >&2"}, {.capture_stdout = false});
  EXPECT_EQ(only_err.output, "err\n");
  auto bad = proc::Run(Timeout(10s), {"sh", "-c", "echo why; exit 3"});
  EXPECT_EQ(bad.err.message(), "exit status 3");
  EXPECT_EQ(bad.output, "why\n");
  auto missing = proc::Run(Timeout(10s), {"no-such-program-here"});
  EXPECT_EQ(missing.err.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  ExpectNoChildren();
}

TEST(Run, DeadlineKillsTheWholeGroup) {
  auto start = Clock::now();
  // The grandchild keeps the output pipe open; killing only the child would hang.
  auto r = proc::Run(Timeout(300ms), {"sh", "-c", "sleep 30 & sleep 30"});
  // The bound lies far above the 300 ms deadline and well below the 30 s sleeps, so slow machines
  // pass and a hang does not.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_TRUE(Error::Is(r.err, ErrDeadlineExceeded));
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // The context has ended before the call, so Run returns its error without starting "true".
  EXPECT_TRUE(Error::Is(proc::Run(cancelled, {"true"}).err, ErrCanceled));
  ExpectNoChildren();
}

TEST(RunTool, RealFFmpegAndItsFailureTexts) {
  ovix::testing::TempDir dir;
  std::string jpg = dir.path() + "/still.jpg";
  ToolRun still;
  // The lavfi test source makes the picture inside ffmpeg, so no input file is needed.
  still.args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", jpg};
  ASSERT_FALSE(RunTool(Timeout(60s), still));
  struct stat st;
  ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);

  ToolRun broken;
  broken.args = {"-i", dir.path() + "/missing.mp4", dir.path() + "/out.jpg"};
  Error err = RunTool(Timeout(60s), broken);
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the start alone, which makes this a prefix test; the rest of
  // the text is ffmpeg's own.
  EXPECT_EQ(err.message().rfind("ffmpeg: exit status 1 (stderr: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();

  // A tool that succeeds without output, or with an empty file.
  std::string fake = dir.Write(
      "fake-tool",
      "#!/bin/sh\nfor last; do :; done\n[ \"$MODE\" = empty ] && : > \"$last\"\nexit 0\n");
  ::chmod(fake.c_str(), 0755);
  // The script takes its last argument as the output path and writes nothing while MODE is unset,
  // yet exits 0, so the failure comes from the stat.
  ToolRun none{.tool = fake, .args = {dir.path() + "/never.jpg"}};
  EXPECT_EQ(RunTool(Timeout(10s), none).message().rfind("stat output: ", 0), 0u);
  ::setenv("MODE", "empty", 1);
  // MODE reaches the script because Spawn passes on this process's environment; the script then
  // creates a zero-byte file.
  ToolRun empty{.tool = fake,
                .args = {dir.path() + "/empty.jpg"},
                .empty_message = "ffmpeg produced empty snapshot at x"};
  EXPECT_EQ(RunTool(Timeout(10s), empty).message(), "ffmpeg produced empty snapshot at x");
  ::unsetenv("MODE");
  ExpectNoChildren();
}

TEST(Child, PipesAndCleanup) {
  {
    auto c = Child::Start(Context::Background(), {"cat"});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_FALSE((*c)->WriteStdin("ping\n"));
    char buf[16];
    auto n = (*c)->ReadStdout(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "ping\n");
    (*c)->CloseStdin();
    // cat exits when its input ends, which closes the last write end of its output and gives the
    // 0.
    EXPECT_EQ(*(*c)->ReadStdout(buf, sizeof buf), 0u);
    EXPECT_EQ((*c)->Wait().exit_code, 0);
  }
  {
    // A child that never ends is killed when its context ends.
    auto ctx = Context::WithCancel(Context::Background());
    auto c = Child::Start(ctx, {"sleep", "30"});
    ASSERT_TRUE(c.has_value());
    ctx->Cancel();
    EXPECT_EQ((*c)->Wait().term_signal, SIGKILL);
  }
  {
    // Dropped while running: the destructor kills and reaps.
    auto c = Child::Start(Context::Background(), {"sleep", "30"});
    ASSERT_TRUE(c.has_value());
  }
  auto missing = Child::Start(Context::Background(), {"no-such-ffmpeg"});
  ASSERT_FALSE(missing.has_value());
  // The missing program is found out by the PATH lookup, before a process exists, so there is
  // nothing to reap.
  EXPECT_EQ(missing.error().message().rfind("start no-such-ffmpeg: exec:", 0), 0u);
  ExpectNoChildren();
}

}  // namespace
}  // namespace ovix::proc
