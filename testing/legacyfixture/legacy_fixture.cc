/*
 * Builds an agent installation on disk and starts it through a service manager. Create checks the
 * options, fixes the paths in an Installation, makes directories and files, and last drives
 * systemctl and waits for a process. AgentConfig reads that same Installation, so the TLS paths
 * must be filled in before the configuration is written. A failing step returns its error and
 * leaves what was made so far in place.
 */
#include "testing/legacyfixture/legacy_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "fmt/format.h"

namespace legacyfixture {
namespace {

// An existing directory is accepted and brought to the wanted owner and mode. The chmod matters
// after a fresh mkdir too, since the umask cuts the mode given there. Only one level is made, so
// the parent must exist.
base::Status MakeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", path, errno));
  if (::chown(path.c_str(), uid, gid) != 0) return base::Fail(base::PathError("chown", path, errno));
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

base::Status Put(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
  if (auto st = base::WriteFileAtomic(path, data, mode); !st) return st;
  if (::chown(path.c_str(), uid, gid) != 0) return base::Fail(base::PathError("chown", path, errno));
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

base::Status CopyProgram(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return base::Fail(base::PathError("open", from, errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return Put(to, bytes, 0755, 0, 0);
}

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// When a CA is given, in.tls_paths must already be filled, or at(0) throws. The list holds either
// the CA alone or three paths with the client certificate and key, so its size decides whether
// those two lines appear.
std::string AgentConfig(const Options& o, const Installation& in) {
  std::string y = "agent_id: " + Quoted(o.agent_id) + "\ngateway:\n";
  y += "  host: " + Quoted(o.gateway_host) + "\n";
  y += fmt::format("  port: {}\n", o.gateway_port);
  y += "  token: " + Quoted(o.gateway_token) + "\n";
  if (!o.tls_ca_pem.empty()) {
    y += "  use_tls: true\n  tls_ca_file: " + Quoted(in.tls_paths.at(0)) + "\n";
    if (in.tls_paths.size() == 3) {
      y += "  tls_cert_file: " + Quoted(in.tls_paths[1]) + "\n  tls_key_file: " + Quoted(in.tls_paths[2]) + "\n";
    }
    if (!o.tls_server_name.empty()) y += "  tls_server_name: " + Quoted(o.tls_server_name) + "\n";
  }
  // Added as it is, so the text must start at the left margin to end the gateway mapping.
  return y + o.relay_yaml;
}

}  // namespace

std::string Installation::InstallerLegacyYAML() const {
  std::string y = "  config_path: " + Quoted(config_path) + "\n";
  y += "  token_path: " + Quoted(token_path) + "\n";
  y += "  tls_paths:";
  // A key with nothing after it reads as null in YAML, so having no paths is written as an empty
  // list.
  if (tls_paths.empty()) y += " []";
  y += "\n";
  for (const auto& p : tls_paths) y += "    - " + Quoted(p) + "\n";
  y += "  state_path: " + Quoted(state_path) + "\n";
  y += "  journal_path: " + Quoted(journal_path) + "\n";
  y += "  cursor_path: " + Quoted(cursor_path) + "\n";
  y += "  log_path: " + Quoted(log_path) + "\n";
  return y;
}

base::Result<Installation> Create(const Options& o, const fakesystemctl::ServiceManager& manager) {
  // The uid sets file ownership and the account name becomes User=, so the two must mean the same
  // user.
  if (o.root.empty() || o.root[0] != '/' || o.agent_program.empty() || o.account.empty() || o.uid == 0) {
    return base::Fail(base::NewError("legacy fixture: root, agent program and a non-root account are required"));
  }
  Installation in;
  in.service_name = o.service_name;
  in.unit_path = manager.unit_dir() + "/" + o.service_name + ".service";
  in.program = o.root + "/bin/kvel-agent";
  in.config_path = o.root + "/etc/agent.yaml";
  in.token_path = o.root + "/etc/gateway.token";
  in.state_path = o.root + "/var/state";
  in.journal_path = o.root + "/var/journal";
  // Where the agent keeps its result cursor: beside its configuration, under
  // data/<agent id> (an id of letters, digits, '.', '-' and '_' stays as is).
  in.cursor_path = o.root + "/etc/data/" + o.agent_id + "/result-cursor";
  in.log_path = o.root + "/var/log/agent.log";

  const uid_t uid = o.uid;
  const gid_t gid = o.gid;
  // Parents come before children because MakeDir makes one level. The last value gives the
  // directory to the account; etc/data needs this because etc belongs to root, and the account
  // could not create its own directories there.
  for (auto [dir, mode, owner] : {std::tuple{o.root, 0755, false},
                                  {o.root + "/bin", 0755, false},
                                  {o.root + "/etc", 0755, false},
                                  {o.root + "/etc/data", 0700, true},
                                  {o.root + "/var", 0755, false},
                                  {in.state_path, 0700, true},
                                  {in.journal_path, 0700, true},
                                  {o.root + "/var/log", 0700, true}}) {
    if (auto st = MakeDir(dir, static_cast<mode_t>(mode), owner ? uid : 0, owner ? gid : 0); !st) {
      return base::Fail(st.error());
    }
  }
  if (!o.tls_ca_pem.empty()) {
    if (auto st = MakeDir(o.root + "/etc/tls", 0755, 0, 0); !st) return base::Fail(st.error());
    in.tls_paths.push_back(o.root + "/etc/tls/ca.pem");
    if (auto st = Put(in.tls_paths.back(), o.tls_ca_pem, 0644, 0, 0); !st) return base::Fail(st.error());
    if (!o.tls_client_cert_pem.empty()) {
      in.tls_paths.push_back(o.root + "/etc/tls/client.pem");
      if (auto st = Put(in.tls_paths.back(), o.tls_client_cert_pem, 0644, 0, 0); !st) return base::Fail(st.error());
      in.tls_paths.push_back(o.root + "/etc/tls/client.key");
      // Root owns the key and the account's group may read it, so the agent can load it but not
      // change it.
      if (auto st = Put(in.tls_paths.back(), o.tls_client_key_pem, 0640, 0, gid); !st) return base::Fail(st.error());
    }
  }
  if (auto st = CopyProgram(o.agent_program, in.program); !st) return base::Fail(st.error());
  if (auto st = Put(in.config_path, AgentConfig(o, in), 0600, uid, gid); !st) return base::Fail(st.error());
  // The account cannot read this file; the same token also stands in the configuration, which the
  // account owns.
  if (auto st = Put(in.token_path, o.gateway_token, 0600, 0, 0); !st) return base::Fail(st.error());
  if (auto st = Put(in.log_path, "", 0600, uid, gid); !st) return base::Fail(st.error());

  std::string environment = "AGENT_CONFIG=" + in.config_path;
  // Quotes keep an entry with blanks as one word: A=b c is written as "A=b c".
  for (const auto& e : o.extra_environment) environment += " \"" + e + "\"";
  const std::string unit = fmt::format(
      "[Unit]\n"
      "Description=kvel agent (legacy installation)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User={}\n"
      "WorkingDirectory={}\n"
      "Environment={}\n"
      "ExecStart={} run\n"
      "Restart=on-failure\n"
      "RestartSec=1s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      o.account, o.root, environment, in.program);
  if (auto st = Put(in.unit_path, unit, 0644, 0, 0); !st) return base::Fail(st.error());

  std::string out;
  // The unit file has just been written, so the manager reloads before it is asked to enable or
  // start it.
  if (manager.Systemctl({"daemon-reload"}, &out) != 0) return base::Fail(base::NewError("daemon-reload: " + out));
  if (o.enable && manager.Systemctl({"enable", o.service_name}, &out) != 0) {
    return base::Fail(base::NewError("enable: " + out));
  }
  if (manager.Systemctl({"start", o.service_name}, &out) != 0) return base::Fail(base::NewError("start: " + out));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Zero means there is no main process yet. The loop polls every 10 ms for about 30 seconds, on a
  // clock that changes to the system time do not move.
  while ((in.main_pid = manager.MainPID(o.service_name)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(base::NewError("legacy fixture: the unit did not start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return in;
}

}  // namespace legacyfixture
