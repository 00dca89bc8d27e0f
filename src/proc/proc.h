// Child processes: one-shot runs bounded by a context, and long-lived
// streaming children with piped stdin/stdout. Every child is started in its
// own process group with default signal handling and no inherited
// descriptors beyond 0-2, and every child is reaped: no zombies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ovix::proc {

struct RunResult {
  int exit_code = -1;   // when exited normally
  int term_signal = 0;  // when killed by a signal
  std::string output;   // captured text (tail, at most 64 KiB)
  Error err;            // nil only for exit status 0
};

struct RunOptions {
  bool capture_stdout = true;  // false: stdout goes to /dev/null, stderr alone is captured
};

// "exit status N" or "signal: killed" (Go's wording), nil for exit status 0.
Error ExitError(const RunResult& r);

// Runs argv[0] (searched in PATH) to completion. The child is killed when ctx
// ends; err then wraps ctx's error. err is nil only for exit status 0; output
// holds what the child printed either way.
RunResult Run(const ContextPtr& ctx, const std::vector<std::string>& argv, RunOptions opts = {});

// The ffmpeg conventions shared by every one-shot media run: the arguments
// begin "-hide_banner -loglevel error -y", the output path is the last
// argument, and success requires a non-empty output file. Errors:
// "ffmpeg: <exit> (stderr: <text>)", "stat output: ...", and empty_message
// (default "ffmpeg produced empty output").
struct ToolRun {
  std::string tool = "ffmpeg";    // "" means "ffmpeg"
  std::vector<std::string> args;  // after the common prefix; output path last
  bool stderr_only = false;       // capture stderr alone
  std::string empty_message;      // text for a zero-byte output
  bool parenthesized = false;     // "ffmpeg: %w (%s)" instead of "(stderr: %s)"
};
Error RunTool(const ContextPtr& ctx, const ToolRun& run);
// The common prefix alone: tool ("" means "ffmpeg"), "-hide_banner",
// "-loglevel", "error", "-y"; and a failed run's error as RunTool words it
// (nil for a run that succeeded). For runs with several outputs.
std::vector<std::string> ToolArgv(const std::string& tool);
Error ToolFailure(const RunResult& res, bool parenthesized = false);

// A streaming child with stdin and stdout pipes. Destroying it closes the
// pipes, kills the child if it still runs, and reaps it.
class Child {
 public:
  // Errors: "stdin pipe: ...", "stdout pipe: ...", "start <name>: ...".
  static Result<std::unique_ptr<Child>> Start(const ContextPtr& ctx,
                                              const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // For poll(); reads go through ReadStdout.
  int stdout_fd() const { return stdout_fd_; }
  int stdin_fd() const { return stdin_fd_; }
  // Writes all of data to stdin.
  Error WriteStdin(std::string_view data);
  // Closes stdin (the child sees end of input).
  void CloseStdin();
  // Reads up to n bytes from stdout; 0 bytes at end of output.
  Result<size_t> ReadStdout(char* buf, size_t n);
  // Kills the process group.
  void Kill();
  // Waits for exit and reaps; later calls return the same result.
  RunResult Wait();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
  RunResult result_;
  std::mutex mu_;
  Context::Hook hook_;
};

// Looks a program up in PATH; "" when not found.
std::string LookPath(const std::string& name);

}  // namespace ovix::proc
