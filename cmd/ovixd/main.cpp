// ovixd: the network video recorder daemon.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"

namespace ovix::web {
const http::EmbeddedFS& Files();
}

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage of ovixd:\n"
               "  -config string\n"
               "    \tpath to config file (default \"config.yaml\")\n");
}

// Parses the command line the way Go's flag package does: -config PATH,
// -config=PATH, with one or two dashes. Returns false after printing the
// reason (exit code in *code).
bool ParseArgs(int argc, char** argv, std::string* config_path, int* code) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends parsing
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(stderr);
      *code = 0;
      return false;
    }
    if (name != "config") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      Usage(stderr);
      *code = 2;
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -config\n");
        Usage(stderr);
        *code = 2;
        return false;
      }
      value = argv[++i];
    }
    *config_path = value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovix;
  std::string config_path = "config.yaml";
  int code = 0;
  if (!ParseArgs(argc, argv, &config_path, &code)) return code;

  // Signals: SIGPIPE is ignored (a vanished peer is an I/O error, not a
  // death); SIGINT and SIGTERM are taken by one thread that cancels the run.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  log::Logger early(log::FdSink(2), log::Level::kInfo);
  std::vector<config::UnknownKey> unknown;
  auto cfg = config::Load(config_path, &unknown);
  if (!cfg) {
    early.Error("load config", {{"err", cfg.error()}, {"path", config_path}});
    return 1;
  }

  const char* env_debug = std::getenv("OVIXD_DEBUG");
  bool env_on = env_debug && *env_debug;
  bool debug = cfg->server.debug || env_on;
  log::Logger logger(log::FdSink(1), debug ? log::Level::kDebug : log::Level::kInfo);
  log::SetDefault(logger);
  if (debug) {
    const char* source = cfg->server.debug && env_on ? "config+env" : env_on ? "env" : "config";
    logger.Info("debug logging enabled", {{"source", source}});
  }
  for (const auto& u : unknown) {
    logger.Warn("unknown configuration key; ignored",
                {{"key", u.key}, {"line", u.line}, {"path", config_path}});
  }

  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::jthread signals([ctx, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    ctx->Cancel();
  });

  Error err = app::RunWithConfigPath(ctx, logger, config_path, *cfg, &web::Files());
  // Wake the signal thread if no signal came (the run failed on its own).
  if (!ctx->Done()) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  if (err) {
    logger.Error("fatal", {{"err", err}});
    return 1;
  }
  return 0;
}
