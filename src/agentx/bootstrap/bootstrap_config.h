// The supervisor's configuration file bootstrap.yaml and its token file.
//
// loadBootstrapConfig reads one strict YAML document (at most 65536 bytes,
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
  std::string BaseURL;
  std::string Channel;
  std::string SupervisorTokenFile;
  int64_t CredentialGeneration = 0;
  std::string TLSCAFile;
  std::string TLSServerName;
  std::chrono::nanoseconds RequestTimeout{0};
  std::chrono::nanoseconds ArtifactTimeout{0};
  std::chrono::nanoseconds PollInterval{0};
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::chrono::nanoseconds LeaseRenewInterval{0};
};

struct BootstrapConfig {
  std::string Schema;
  std::string AgentID;
  std::string ServiceID;
  std::string BaseRoot;
  std::string ServiceName;
  std::string BootstrapServiceName;
  std::string ChildIdentity;
  std::string ChildConfigPath;
  uint32_t ChildUID = 0;
  uint32_t ChildGID = 0;
  std::string ChildSID;
  std::chrono::nanoseconds StabilizationWindow{0};
  BootstrapControlConfig Control;
};

struct LoadedBootstrapConfig {
  durable::SecretString Token;
  BootstrapConfig Config;
};

base::Result<LoadedBootstrapConfig> loadBootstrapConfig(const std::string& path);

// The parts, for tests and the installer's writer.
base::Result<BootstrapConfig> decodeBootstrapConfig(std::string_view document);
void setBootstrapDefaults(BootstrapConfig& c);
base::Status validateBootstrapConfig(const BootstrapConfig& c);
base::Result<durable::SecretString> loadSupervisorToken(const std::string& path);

}  // namespace agentx::bootstrap
