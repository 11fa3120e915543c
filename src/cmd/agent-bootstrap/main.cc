// kvel-agent-bootstrap: supervises kvel-agent as an unprivileged child.
// Parses the command line, loads bootstrap.yaml and its token, turns the
// first SIGINT or SIGTERM into a cancellation and runs the supervisor.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agentx/bootstrap/bootstrap_config.h"
#include "agentx/bootstrap/program.h"
#include "base/context.h"
#include "base/flags.h"

namespace {

constexpr const char* kShortUsage = "usage: kvel-agent-bootstrap run --config <absolute-path>";
constexpr const char* kLongUsage = "usage: kvel-agent-bootstrap run --config <absolute-path> | version";

struct Args {
  std::string config;
  bool version = false;
};

// Exit status 2 with the usage line on standard error when the line is not
// one of the two forms.
std::optional<Args> Parse(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "version" || args[0] == "--version")) return Args{"", true};
  if (args.empty() || args[0] != "run") {
    std::fprintf(stderr, "%s\n", kLongUsage);
    return std::nullopt;
  }
  base::FlagSet fs("run");
  std::string config;
  fs.String("config", &config, "", "absolute bootstrap config path");
  auto st = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!st || fs.NArg() != 0 || config.empty()) {
    std::fprintf(stderr, "%s\n", kShortUsage);
    return std::nullopt;
  }
  return Args{config, false};
}

}  // namespace

int main(int argc, char** argv) {
  auto args = Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) return 2;
  if (args->version) {
    std::printf("kvel-agent-bootstrap %s\n", std::string(agentx::bootstrap::kBootstrapVersion).c_str());
    return 0;
  }
  auto loaded = agentx::bootstrap::LoadBootstrapConfig(args->config);
  if (!loaded) {
    std::fprintf(stderr, "bootstrap config: %s\n", loaded.error().Message().c_str());
    return 1;
  }

  // The first SIGINT or SIGTERM cancels the run; later ones are absorbed
  // until it has returned. Blocked here, before any thread exists, so only
  // the watcher ever takes them; it sleeps in sigwaitinfo (no idle wake-ups)
  // and SIGUSR1, sent to it alone, ends it once the run is over.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watcher([&set, cancel = cancel] {
    for (;;) {
      const int sig = sigwaitinfo(&set, nullptr);
      if (sig == SIGUSR1) return;
      if (sig == SIGINT || sig == SIGTERM) cancel();
    }
  });

  auto st = agentx::bootstrap::RunBootstrap(ctx, loaded->token, loaded->config, agentx::bootstrap::kBootstrapVersion);
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  if (!st && !st.error().Is(base::ErrCanceled()) && !st.error().Is(base::ErrDeadlineExceeded())) {
    std::fprintf(stderr, "bootstrap runtime: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
