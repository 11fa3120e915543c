/*
 * Implements the commands that install, remove and query the agent's system service. Each passes
 * its arguments, an error prefix and an Installer method to RunOperation, which builds the
 * settings, runs the method and turns the result into exit code 0 or 1. The settings come from the
 * flags, the loaded configuration file and the path of the running executable.
 */
#include <limits.h>
#include <unistd.h>

#include <optional>

#include "agentx/config/config.h"
#include "agentx/service/service.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/path.h"
#include "fmt/format.h"

namespace agentx::service {
namespace {

// Separates a help request, which is a success with nothing to do, from a parse error.
struct Built {
  std::optional<Config> cfg;  // nullopt after a help request
};

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// If the working directory cannot be read, the path is returned as it was given.
std::string Absolute(const std::string& path) {
  if (base::IsAbs(path)) return base::Clean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return base::Join({cwd, path});
}

// The settings the three commands share.
base::Result<Built> BuildServiceConfig(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out) {
  base::FlagSet fs("service");
  fs.SetOutput(&out);
  std::string config_path, name, user;
  fs.String("config", &config_path, "agent-config.yaml", "설정 파일 경로");
  fs.String("name", &name, "", "서비스 이름 (기본: agent_id 기반)");
  fs.String("user", &user, "", "실행 사용자 (Linux만 적용)");
  if (auto st = fs.Parse(args); !st) {
    // Leaves cfg empty, which RunOperation turns into exit code 0.
    if (base::Is(st.error(), base::ErrHelp())) return Built{};
    return base::Fail(st.error());
  }
  auto cfg = config::Load(config_path);
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "설정 로드 실패"));
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(base::Wrap(exe.error(), "실행 파일 경로 확인 실패"));
  // The service manager may start the agent in another directory, so a relative path would not be
  // found.
  const std::string abs_config = Absolute(config_path);
  // The default name depends on agent_id, so the configuration has to be loaded first.
  if (name.empty()) name = DefaultServiceName(cfg->agent_id);
  auto data_dir = env.instance_root(abs_config, cfg->agent_id);
  if (!data_dir) return base::Fail(base::Wrap(data_dir.error(), "실행 데이터 경로 확인 실패"));
  Config c;
  c.ServiceName = name;
  c.ExePath = *exe;
  c.ConfigPath = abs_config;
  c.DataDir = *data_dir;
  c.User = user;
  return Built{c};
}

int RunOperation(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out, std::ostream& err,
                 std::string_view failure_prefix, base::Status (Installer::*op)()) {
  auto built = BuildServiceConfig(args, env, out);
  if (!built) {
    // Flushed before writing to err, so that output already produced appears ahead of the error
    // message.
    out.flush();
    err << built.error().Message() << "\n";
    return 1;
  }
  if (!built->cfg) return 0;
  Installer installer(NormalizeConfig(*built->cfg), out, env.unit_dir);
  // op selects the Installer method, which keeps setup and error handling the same for all three
  // commands.
  auto st = (installer.*op)();
  out.flush();
  if (!st) {
    err << failure_prefix << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int RunInstallService(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out,
                      std::ostream& err) {
  return RunOperation(args, env, out, err, "서비스 설치 실패: ", &Installer::Install);
}

int RunUninstallService(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out,
                        std::ostream& err) {
  return RunOperation(args, env, out, err, "서비스 제거 실패: ", &Installer::Uninstall);
}

int RunServiceStatus(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out,
                     std::ostream& err) {
  return RunOperation(args, env, out, err, "상태 확인 실패: ", &Installer::Status);
}

}  // namespace agentx::service
