// The supervisor's configuration file bootstrap.yaml and its token file.
//
// LoadBootstrapConfig reads one strict YAML document (at most 65536 bytes,
// unknown keys refused), fills the defaults, validates every value, then
// reads the supervisor token named by the file: a regular file of 1 to 512
// bytes with no group or other permission, whose whole content is the
// token. No error text ever carries the token. Pure functions over files;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agentx/durable/secret.h"
#include "base/error.h"

namespace agentx::bootstrap {

inline constexpr std::string_view kBootstrapConfigSchema = "welm-agent-bootstrap-config/v1";

struct BootstrapControlConfig {
  std::string base_url;
  std::string channel;
  std::string supervisor_token_file;
  int64_t credential_generation = 0;
  std::string tls_ca_file;
  std::string tls_server_name;
  std::chrono::nanoseconds request_timeout{0};
  std::chrono::nanoseconds artifact_timeout{0};
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds heartbeat_interval{0};
  std::chrono::nanoseconds lease_renew_interval{0};
};

struct BootstrapConfig {
  std::string schema;
  std::string agent_id;
  std::string service_id;
  std::string base_root;
  std::string service_name;
  std::string bootstrap_service_name;
  std::string child_identity;
  std::string child_config_path;
  uint32_t child_uid = 0;
  uint32_t child_gid = 0;
  std::string child_sid;
  std::chrono::nanoseconds stabilization_window{0};
  BootstrapControlConfig control;
};

struct LoadedBootstrapConfig {
  durable::SecretString token;
  BootstrapConfig config;
};

base::Result<LoadedBootstrapConfig> LoadBootstrapConfig(const std::string& path);

// The parts, for tests and the installer's writer.
base::Result<BootstrapConfig> DecodeBootstrapConfig(std::string_view document);
void SetBootstrapDefaults(BootstrapConfig& c);
base::Status ValidateBootstrapConfig(const BootstrapConfig& c);
base::Result<durable::SecretString> LoadSupervisorToken(const std::string& path);

}  // namespace agentx::bootstrap
