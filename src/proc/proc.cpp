/*
 * Starts child processes, collects their output and turns their exit status into errors. A
 * one-shot run goes through Spawn, reads a pipe until end of file, reaps the child and words its
 * status with ExitError; RunTool adds the tool's argument prefix and a check of the output file.
 * Child keeps both pipes open for streaming instead. Both ways leave a hook on the context that
 * kills the child's process group, and a mutex-guarded flag turns that kill into a no-op once the
 * child is marked reaped.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace ovix::proc {
namespace {

constexpr size_t kOutputCap = 64 * 1024;

Error Errno(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + std::strerror(err));
}

// Lets the text grow to 128 KiB before cutting it to its last 64 KiB, so the costly erase at the
// front is rare. With 130000 bytes held, a read of 8192 makes 138192, over 131072, and 65536
// remain. Run makes the final cut.
void AppendCapped(std::string& out, const char* data, size_t n) {
  out.append(data, n);
  if (out.size() > 2 * kOutputCap) out.erase(0, out.size() - kOutputCap);
}

// Spawns argv with the given descriptors on 0, 1 and 2 (-1: /dev/null).
Result<pid_t> Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  if (argv.empty()) return Fail("empty command");
  std::string path = argv[0].find('/') == std::string::npos ? LookPath(argv[0]) : argv[0];
  if (path.empty()) return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 gives the child a copy without the close-on-exec flag, so pipes opened with O_CLOEXEC
  // still arrive on 0 to 2.
  auto setup = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  setup(in_fd, 0, O_RDONLY);
  setup(out_fd, 1, O_WRONLY);
  setup(err_fd, 2, O_WRONLY);
  // File actions run in the order they were added: placed before the dup2 calls, this would close
  // the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked or ignored signal stays so across exec; the empty mask and the default list undo
  // what the child would inherit from this process.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
  // the child and its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errno("fork/exec " + path, rc));
  return pid;
}

// Blocks until the child ends. If waitpid fails for a reason other than an interruption, the
// defaults stay (exit code -1, no signal), which ExitError words as "exit status -1".
RunResult Reap(pid_t pid) {
  RunResult r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return r;
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return strsignal(sig);
  }
}

}  // namespace

// The first regular, executable file wins. An empty element means the current directory, and the
// loop runs while i <= size so that a trailing colon counts: "/bin:" gives "/bin" at i = 0 and "."
// at i = 5.
std::string LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string paths = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= paths.size()) {
    size_t j = paths.find(':', i);
    if (j == std::string::npos) j = paths.size();
    std::string dir = paths.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    i = j + 1;
  }
  return "";
}

Error ExitError(const RunResult& r) {
  // The signal is tested first because a killed child keeps exit code -1 and would otherwise read
  // as an exit status.
  if (r.term_signal != 0) return Error::New("signal: " + SignalName(r.term_signal));
  if (r.exit_code != 0) return Error::New("exit status " + std::to_string(r.exit_code));
  return {};
}

RunResult Run(const ContextPtr& ctx, const std::vector<std::string>& argv, RunOptions opts) {
  RunResult result;
  if (ctx->Done()) {
    result.err = ctx->Err();
    return result;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    result.err = Errno("pipe", errno);
    return result;
  }
  // Both outputs share one write end, so their text keeps the order of writing. The parent closes
  // its own copy next, as read reports end of file only when no write end is left open.
  auto pid = Spawn(argv, -1, opts.capture_stdout ? pipefd[1] : -1, pipefd[1]);
  ::close(pipefd[1]);
  if (!pid) {
    ::close(pipefd[0]);
    result.err = pid.error();
    return result;
  }
  // Killing the whole group at the deadline also ends any grandchildren that
  // hold the pipe open.
  std::mutex mu;
  bool reaped = false;
  // The lambda refers to locals of this call, so the hook must be released before they go out of
  // scope.
  auto hook = ctx->OnDone([&] {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-*pid, SIGKILL);
  });
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    AppendCapped(result.output, buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  // Waiting comes after draining: a child blocked on a full pipe could not exit.
  RunResult exit = Reap(*pid);
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  hook.Release();
  result.exit_code = exit.exit_code;
  result.term_signal = exit.term_signal;
  if (result.output.size() > kOutputCap) result.output.erase(0, result.output.size() - kOutputCap);
  // The message tells how the child ended while the wrapped context error lets Error::Is find a
  // deadline. A child that exits 0 leaves err nil even if the context has ended since.
  if (Error e = ExitError(result)) {
    result.err = ctx->Done() ? Error::Wrapped(e.message(), ctx->Err()) : e;
  }
  return result;
}

std::vector<std::string> ToolArgv(const std::string& tool) {
  return {tool.empty() ? "ffmpeg" : tool, "-hide_banner", "-loglevel", "error", "-y"};
}

Error ToolFailure(const RunResult& res, bool parenthesized) {
  if (!res.err) return {};
  std::string text = res.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string msg = "ffmpeg: " + res.err.message() +
                    (parenthesized ? " (" + text + ")" : " (stderr: " + text + ")");
  return Error::Wrapped(std::move(msg), res.err);
}

Error RunTool(const ContextPtr& ctx, const ToolRun& run) {
  std::vector<std::string> argv = ToolArgv(run.tool);
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  RunOptions opts;
  opts.capture_stdout = !run.stderr_only;
  RunResult res = Run(ctx, argv, opts);
  if (Error e = ToolFailure(res, run.parenthesized)) return e;
  // Without arguments the path is "", and the stat below fails with "stat output".
  std::string out = run.args.empty() ? "" : run.args.back();
  struct stat st;
  if (::stat(out.c_str(), &st) != 0) return Error::Wrap("stat output", Errno("stat " + out, errno));
  if (st.st_size == 0) {
    return Error::New(run.empty_message.empty() ? "ffmpeg produced empty output"
                                                : run.empty_message);
  }
  return {};
}

Result<std::unique_ptr<Child>> Child::Start(const ContextPtr& ctx,
                                            const std::vector<std::string>& argv) {
  std::string name = argv.empty() ? "" : argv[0];
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Error::Wrap("stdin pipe", Errno("pipe", errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(Error::Wrap("stdout pipe", Errno("pipe", errno)));
  }
  auto pid = Spawn(argv, in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail(Error::Wrap("start " + name, pid.error()));
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = *pid;
  c->stdin_fd_ = in[1];
  c->stdout_fd_ = out[0];
  Child* raw = c.get();
  // The plain pointer holds because the object stays at its heap address and the destructor
  // releases the hook first.
  c->hook_ = ctx->OnDone([raw] { raw->Kill(); });
  return c;
}

Child::~Child() {
  // The order matters: no context callback may run into the teardown, and Wait would block on a
  // running child without the Kill before it.
  hook_.Release();
  CloseStdin();
  Kill();
  Wait();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

Error Child::WriteStdin(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write stdin", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Child::CloseStdin() {
  std::lock_guard lock(mu_);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

Result<size_t> Child::ReadStdout(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(stdout_fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Errno("read stdout", errno));
  }
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  // Without the pid check, -pid_ would be 1 for the initial -1, which is another process.
  if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

RunResult Child::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return result_;
  }
  // The lock is not held while waiting, so that the context's Kill can get in and end the wait.
  RunResult r = Reap(pid_);
  std::lock_guard lock(mu_);
  reaped_ = true;
  result_ = r;
  return result_;
}

}  // namespace ovix::proc
