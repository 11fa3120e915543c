// Configurations the tests and benchmarks hand to agents they start (test
// and benchmark code only; not part of the library). No test framework
// here, so that benchmarks can use it too.
#pragma once

#include <chrono>
#include <string>

#include "agentx/config/config.h"

namespace agentx::config::testing {

// A complete single-table configuration that passes validation.
inline constexpr const char* kValidYAML = R"(
agent_id: agent-1
gateway:
  host: gw.example.test
  token: gw-token
source:
  db_type: mysql
  host: 127.0.0.1
  database: msgdb
  username: agent
  password: db-secret
table: msg_queue
field_map:
  seq: id
  phone: dest_phone
  callback: send_phone
  message: msg_body
  status: status
  msg_type: msg_type
status_values:
  pending: "0"
  claimed: "1"
  sent: "2"
  done: "3"
  failed: "9"
msg_type_values:
  sms: S
  lms: L
)";

// Where an agent started as a supervised child finds its gateway and the
// control plane.
struct ChildSettings {
  std::string agent_id;
  int gateway_port = 0;
  std::string control_url;
  std::string instance_root;
  std::string control_ca_file;
  int64_t credential_generation = 0;
  base::Duration request_timeout = std::chrono::seconds(5);
};

// kValidYAML with a result-code column, a fast poll and reconnect, and the
// control plane switched on for a supervised child.
inline base::Result<Config> SupervisedChildConfig(const ChildSettings& s) {
  using namespace std::chrono_literals;
  auto cfg = DecodeYAML(kValidYAML);
  if (!cfg) return base::Fail(cfg.error());
  cfg->ApplyDefaults();
  cfg->agent_id = s.agent_id;
  cfg->field_map["result_code"] = "result_code";
  cfg->gateway.host = "127.0.0.1";
  cfg->gateway.port = s.gateway_port;
  cfg->gateway.token = "gw-token-1";
  cfg->poll_interval = 30ms;
  cfg->reconnect.initial_delay = 20ms;
  cfg->reconnect.max_delay = 100ms;
  cfg->control.enabled = true;
  cfg->control.base_url = s.control_url;
  cfg->control.channel = "stable";
  cfg->control.child_token = "child-token-1";
  cfg->control.credential_generation = s.credential_generation;
  cfg->control.trusted_instance_root = s.instance_root;
  cfg->control.tls_ca_file = s.control_ca_file;
  cfg->control.heartbeat_interval = 10s;
  cfg->control.command_interval = 5s;
  cfg->control.request_timeout = s.request_timeout;
  return cfg;
}

}  // namespace agentx::config::testing
