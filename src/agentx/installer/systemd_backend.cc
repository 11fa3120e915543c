#include "agentx/installer/systemd_backend.h"

#include "agentx/bootstrap/ready_marker.h"
#include "agentx/installer/exec.h"
#include "base/path.h"

namespace agentx::installer {
namespace {

std::string Trimmed(std::string s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Status runNativeCommand(const std::string& program, const std::vector<std::string>& args) {
  ExecRequest req;
  req.program = program;
  req.args = args;
  req.stdin_null = true;
  req.combine_output = true;
  std::string partial;
  auto res = RunProgram(req, &partial);
  if (!res) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} failed: {} ({})", program, res.error().Message(), Trimmed(partial)), res.error()));
  }
  return base::Ok();
}

base::Result<std::string> systemctlProperty(const std::string& service, const std::string& property) {
  ExecRequest req;
  req.program = "systemctl";
  req.args = {"show", service, "--property=" + property, "--value", "--no-pager"};
  req.stdin_null = true;
  auto res = RunProgram(req);
  if (!res) {
    return base::Fail(
        base::Error::WithCause(fmt::format("systemctl show {}: {}", property, res.error().Message()), res.error()));
  }
  return Trimmed(std::move(res->output));
}

base::Result<bootstrap::RuntimeReadyMarker> LoadRuntimeReadyMarker(const std::string& instance_root,
                                                                   const std::string& service_id) {
  if (instance_root.empty() || instance_root[0] != '/' || !bootstrap::IsIdentifier(service_id)) {
    return base::Fail(base::Error("invalid bootstrap runtime ready binding"));
  }
  auto marker = bootstrap::ReadRuntimeReadyMarker(base::Clean(instance_root));
  if (!marker) return marker;
  if (auto st = bootstrap::validateRuntimeReadyMarker(service_id, *marker); !st) return base::Fail(st.error());
  return marker;
}

}  // namespace agentx::installer
