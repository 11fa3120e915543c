// A legacy installation of the agent, as the installer finds one before a
// migration, for end-to-end tests: the real kvel-agent copied to
// <root>/bin/kvel-agent and run by the unit <service>.service of a fake
// service manager as the child account, with AGENT_CONFIG naming its
// configuration, a gateway token file, the gateway TLS files and the state
// paths the installer backs up.
//
// Lay it out inside fakesystemctl::PrivateMounts with the manager's unit
// directory at /etc/systemd/system and `root` on a private tmpfs (the account
// must be able to reach it, and nothing must be left on the machine). Files
// are owned and moded as an operator would leave them: configuration 0600 and
// state directories owned by the account, program, token and TLS files owned
// by root (token 0600). One test thread uses an installation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/fakesystemctl/fake_systemctl.h"

namespace legacyfixture {

struct Options {
  std::string root;                         // e.g. "/srv/legacy"; made when missing
  std::string service_name = "kvel-agent";  // the unit is <service_name>.service
  std::string agent_program;                // the built kvel-agent to copy
  std::string account;                      // the unit's User=, the installer's child identity
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string agent_id = "agent-1";
  std::string gateway_host = "127.0.0.1";
  int gateway_port = 0;
  std::string gateway_token = "legacy-gateway-token-0123456789abcdef";  // 32..512 characters
  // Gateway TLS: when ca_pem is set the agent dials with TLS and these files
  // are written under <root>/etc/tls (client certificate and key optional).
  std::string tls_ca_pem;
  std::string tls_client_cert_pem;
  std::string tls_client_key_pem;
  std::string tls_server_name;
  // The rest of the agent configuration, from "source:" on (database, table,
  // field map, state policy, reconnect ...). The fixture writes agent_id and
  // the gateway mapping before it.
  std::string relay_yaml;
  std::vector<std::string> extra_environment;  // more NAME=value entries of the unit
  bool enable = true;                          // `systemctl enable` before the start
};

struct Installation {
  std::string service_name;
  std::string unit_path;    // <unit dir>/<service>.service
  std::string program;      // <root>/bin/kvel-agent
  std::string config_path;  // <root>/etc/agent.yaml
  std::string token_path;   // <root>/etc/gateway.token
  std::vector<std::string> tls_paths;
  std::string state_path;    // <root>/var/state (a directory of the account)
  std::string journal_path;  // <root>/var/journal (a directory of the account)
  std::string cursor_path;   // where the agent keeps its result cursor
  std::string log_path;      // <root>/var/log/agent.log
  long main_pid = 0;         // the agent's process when Create returned

  // The installer configuration's "legacy:" mapping naming these paths, as
  // YAML lines indented by two blanks (put "legacy:\n" before it).
  std::string InstallerLegacyYAML() const;
};

// Lays the installation out, writes the unit, enables and starts it, and
// returns once the agent process runs (not once it has connected).
base::Result<Installation> Create(const Options& options, const fakesystemctl::ServiceManager& manager);

}  // namespace legacyfixture
