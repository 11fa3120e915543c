/*
 * Checks the service settings, renders them as a systemd unit and drives systemctl to install,
 * remove or show the service. Settings are expected to pass through NormalizeConfig first, then
 * CheckUnitValues, and only then RenderUnit, which escapes but does not validate. Installer keeps
 * one Config and one output stream; its steps print their progress there and start systemctl
 * through RunProcess. Install stops at its first failure, while Uninstall carries on past failed
 * systemctl runs.
 */
#include "agentx/service/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::service {
namespace {

bool UnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '@' || c == '-';
}

// A newline in a value would start a new line in the unit and so add a setting of its own. The
// first pass finds the one-byte controls, the second the two-byte ones: U+0085, for example, is
// the bytes c2 85.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  // C1 controls (U+0080..U+009F) in UTF-8.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xc2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

bool HasSpace(std::string_view s) {
  // Goes by rune, not by byte, so that white space outside ASCII is found too. The step is at
  // least 1, which keeps the loop moving even if a decode reports size 0.
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    if (base::IsGoSpace(r.rune)) return true;
    i += r.size > 0 ? r.size : 1;
  }
  return false;
}

// A name systemctl would otherwise read as an option (or as a path) is
// refused too.
base::Status CheckServiceName(std::string_view name) {
  bool ok = !name.empty() && name != "." && name != ".." && name[0] != '-' && name.size() <= 240;
  for (char c : name) ok = ok && UnitNameChar(c);
  if (!ok) {
    return base::Fail(
        base::Errorf("서비스 이름이 올바르지 않습니다: {} (영문, 숫자, ':', '_', '.', '@', '-'만 쓸 수 있고 '-'로 "
                     "시작할 수 없습니다)",
                     base::Quote(name)));
  }
  return base::Ok();
}

// An account of another name that is root all the same (uid 0).
bool IsUidZeroAccount(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A name without an account makes getpwnam_r return 0 with found left null, so found has to be
  // tested before pw can be relied on. Such a name counts as not uid 0.
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_uid == 0;
}

}  // namespace

// ServiceName, ExePath, ConfigPath and DataDir get no default. Two defaults are derived: ExePath
// "/opt/kvel/kvel-agent" gives WorkDir "/opt/kvel", and ServiceName "msg-agent" gives
// "msg-agent-bootstrap". Both sources must therefore be set before the call.
Config NormalizeConfig(Config c) {
  if (c.DisplayName.empty()) c.DisplayName = "Kvel Agent (" + c.ServiceName + ")";
  if (c.Description.empty()) c.Description = "Kvel Messaging Gateway Agent";
  if (c.WorkDir.empty()) c.WorkDir = base::Dir(c.ExePath);
  if (c.User.empty()) c.User = std::string(kDefaultUser);
  if (c.BootstrapServiceName.empty()) c.BootstrapServiceName = c.ServiceName + "-bootstrap";
  return c;
}

std::string DefaultServiceName(std::string_view agent_id) {
  std::string s = base::ToLowerASCII(base::TrimSpace(agent_id));
  // "My Agent_1.a" ends as "my-agent-1-a". Other characters stay as they are, so the result can
  // still be refused by CheckServiceName.
  for (char& c : s) {
    if (c == ' ' || c == '_' || c == '.') c = '-';
  }
  return s.empty() ? std::string(kDefaultUser) : s;
}

bool PrivilegedServiceUser(std::string_view name) {
  std::string compact;
  // Inner blanks are dropped as well as outer ones, so "Local System" is compared as "localsystem"
  // and "NT AUTHORITY\SYSTEM" as "ntauthority\system".
  for (char c : base::TrimSpace(name)) {
    if (c != ' ') compact += c;
  }
  compact = base::ToLowerASCII(compact);
  // systemd takes a number as a uid: "0" (or "00") is root by another name.
  if (!compact.empty() && compact.find_first_not_of('0') == std::string::npos) return true;
  for (std::string_view p :
       {"root", "system", "localsystem", "administrator", "administrators", "ntauthority\\system"}) {
    if (compact == p) return true;
  }
  return false;
}

base::Status CheckUnitValues(const Config& c) {
  if (auto st = CheckServiceName(c.ServiceName); !st) return st;
  if (auto st = CheckServiceName(c.BootstrapServiceName); !st) return st;
  // Each value is paired with the unit key it is written under, which the error text quotes. A new
  // field that RenderUnit writes as free text needs an entry here; DisplayName and DataDir are
  // absent because the unit does not contain them.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"Description", &c.Description}, {"User", &c.User}, {"WorkingDirectory", &c.WorkDir}, {"ExecStart", &c.ExePath},
      {"AGENT_CONFIG", &c.ConfigPath},
  };
  for (const auto& [what, value] : values) {
    if (HasControl(*value)) return base::Fail(base::Errorf("{} 값에 제어 문자가 있습니다", what));
    // systemd joins a line that ends in a backslash with the next one.
    if (value->ends_with('\\')) return base::Fail(base::Errorf("{} 값이 역슬래시(\\)로 끝납니다", what));
  }
  // ExecStart= and Environment= split their value at white space: "/opt/my agent" would run
  // /opt/my with the argument "agent". Description and WorkingDirectory take the rest of the line,
  // so blanks are allowed there.
  if (HasSpace(c.ExePath))
    return base::Fail(base::Errorf("실행 파일 경로에 공백이 있습니다: {}", base::Quote(c.ExePath)));
  if (HasSpace(c.ConfigPath)) {
    return base::Fail(base::Errorf("설정 파일 경로에 공백이 있습니다: {}", base::Quote(c.ConfigPath)));
  }
  return base::Ok();
}

namespace {

// systemd expands "%" specifiers in these settings; a literal "%" is "%%".
std::string EscapeSpecifiers(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The program path of ExecStart= also undergoes "$" variable expansion;
// a literal "$" is "$$".
std::string EscapeExecPath(std::string_view v) {
  std::string out;
  // Neither escape adds the other's character, so nothing is doubled twice: "/opt/%n/$HOME"
  // becomes "/opt/%%n/$$HOME".
  for (char c : EscapeSpecifiers(v)) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

}  // namespace

// Expects values that CheckUnitValues has accepted. The two service names go in unescaped, because
// the characters allowed in them include neither "%" nor white space. The bootstrap unit is named
// in both After= and Requires=: Requires= pulls it in, but only After= makes systemd order this
// service behind it.
std::string RenderUnit(const Config& c) {
  return fmt::format(
      "[Unit]\n"
      "Description={0}\n"
      "After=network.target {1}.service\n"
      "Wants=network-online.target\n"
      "Requires={1}.service\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User={2}\n"
      "WorkingDirectory={3}\n"
      "ExecStart={4} run\n"
      "Environment=AGENT_CONFIG={5}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "LimitNOFILE=65535\n"
      "\n"
      "# 로그 설정\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "SyslogIdentifier={6}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      EscapeSpecifiers(c.Description), c.BootstrapServiceName, EscapeSpecifiers(c.User), EscapeSpecifiers(c.WorkDir),
      EscapeExecPath(c.ExePath), EscapeSpecifiers(c.ConfigPath), c.ServiceName);
}

Installer::Installer(Config cfg, std::ostream& out, std::string unit_dir)
    : cfg_(std::move(cfg)), out_(out), unit_dir_(std::move(unit_dir)) {}

// ServiceName is not checked here. Install and Uninstall check it before they use the path, and
// since "/" is not an allowed character the file stays directly inside unit_dir_.
std::string Installer::UnitFilePath() const { return fmt::format("{}/{}.service", unit_dir_, cfg_.ServiceName); }

base::Status Installer::RunCmd(const std::string& program, const std::vector<std::string>& args) {
  std::string output;
  auto st = RunProcess(program, args, cfg_.WorkDir, [&](std::string_view chunk) { output += chunk; });
  if (st) return st;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // The text carries the command, the reason and what the program printed, as in "systemctl
  // daemon-reload: exit status 1 (output: ...)". The original error is kept as the cause.
  return base::Fail(base::Error::WithCause(
      fmt::format("{} {}: {} (output: {})", program, joined, st.error().Message(), base::TrimSpace(output)),
      st.error()));
}

base::Status Installer::RunCmdOutput(const std::string& program, const std::vector<std::string>& args) {
  auto st = RunProcess(program, args, cfg_.WorkDir, [&](std::string_view chunk) {
    out_ << chunk;
    // Flushed per chunk so that the text shows up while the command is still running.
    out_.flush();
  });
  return st;
}

base::Status Installer::Install() {
  // The first test goes by name and needs no account to exist; the second looks the account up and
  // catches a root alias with an ordinary name. Both run before anything is written.
  if (PrivilegedServiceUser(cfg_.User) || IsUidZeroAccount(cfg_.User)) {
    return base::Fail(base::NewError("Agent service user must be dedicated and non-privileged"));
  }
  if (auto st = CheckUnitValues(cfg_); !st) return st;

  const std::string path = UnitFilePath();
  out_ << "[1] systemd unit 파일 생성\n";
  // A new file renamed over the path: whatever stands there (a link to
  // /dev/null for a masked unit, say) is replaced, never written through.
  base::ReplaceOptions opt;
  opt.new_mode = 0644;
  if (auto st = base::ReplaceFile(path, RenderUnit(cfg_), opt); !st) {
    return base::Fail(base::Wrap(st.error(), "unit 파일 생성 실패 (root 권한 필요)"));
  }
  out_ << fmt::format("    -> {} 생성 완료\n", path);

  out_ << "[2] systemctl daemon-reload\n";
  // The reload comes before enable and start so that systemd works from the file just written and
  // not from a unit it loaded earlier. A failure from here on leaves the new unit file in place.
  if (auto st = RunCmd("systemctl", {"daemon-reload"}); !st) {
    return base::Fail(base::Wrap(st.error(), "daemon-reload 실패"));
  }
  out_ << "    -> 완료\n";
  out_ << fmt::format("[3] systemctl enable {}\n", cfg_.ServiceName);
  if (auto st = RunCmd("systemctl", {"enable", cfg_.ServiceName}); !st) {
    return base::Fail(base::Wrap(st.error(), "enable 실패"));
  }
  out_ << "    -> 완료\n";
  out_ << fmt::format("[4] systemctl start {}\n", cfg_.ServiceName);
  if (auto st = RunCmd("systemctl", {"start", cfg_.ServiceName}); !st) {
    return base::Fail(base::Wrap(st.error(), "start 실패"));
  }
  out_ << "    -> 서비스 시작 완료\n";
  out_ << "\n서비스 설치 완료! 상태 확인: agent service-status\n";
  return base::Ok();
}

// Stop, disable and the final reload ignore their results, so a service that is already stopped or
// only half installed can still be removed. Stop and disable run while the unit file still exists,
// and the reload follows the unlink so that systemd forgets the unit. Only a bad name or a failed
// unlink is returned as an error.
base::Status Installer::Uninstall() {
  // The name becomes a path that is removed: check it before anything runs.
  if (auto st = CheckServiceName(cfg_.ServiceName); !st) return st;
  out_ << fmt::format("[1] systemctl stop {}\n", cfg_.ServiceName);
  (void)RunCmd("systemctl", {"stop", cfg_.ServiceName});
  out_ << "    -> 정지 완료\n";
  out_ << fmt::format("[2] systemctl disable {}\n", cfg_.ServiceName);
  (void)RunCmd("systemctl", {"disable", cfg_.ServiceName});
  out_ << "    -> 비활성화 완료\n";
  const std::string path = UnitFilePath();
  out_ << fmt::format("[3] unit 파일 삭제: {}\n", path);
  // A file that is already gone counts as removed, so Uninstall can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrap(base::PathError("remove", path, errno), "unit 파일 삭제 실패"));
  }
  out_ << "    -> 삭제 완료\n";
  out_ << "[4] systemctl daemon-reload\n";
  (void)RunCmd("systemctl", {"daemon-reload"});
  out_ << "    -> 완료\n";
  out_ << "\n서비스 제거 완료\n";
  return base::Ok();
}

base::Status Installer::Status() {
  if (auto st = CheckServiceName(cfg_.ServiceName); !st) return st;
  out_ << fmt::format("서비스 상태: {}\n\n", cfg_.ServiceName);
  out_.flush();
  // systemctl status exits non-zero for a unit that is not running, so a stopped service comes
  // back as an error such as "exit status 3" after its status has been printed.
  return RunCmdOutput("systemctl", {"status", cfg_.ServiceName});
}

}  // namespace agentx::service
