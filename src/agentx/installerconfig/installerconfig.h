// The installer's own YAML configuration: one document written by the
// operator that binds one installation (identities, the legacy service and its
// files, the child account, the carried release and the control plane).
//
// Decode runs the whole pipeline: a structure pass over the node tree that
// refuses aliases, repeated keys and a second document; a strict typed pass
// that refuses unknown keys and wrong types; defaults and lexical path
// cleaning; validation with fixed messages. Pure functions, no I/O, safe from
// any thread. Only the target "linux"/"amd64" is carried: any other target
// fails the platform binding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace agentx::installerconfig {

inline constexpr std::string_view kSchema = "welm-agent-installer-config/v1";

struct LegacyConfig {
  std::string config_path;
  std::string token_path;
  std::vector<std::string> tls_paths;
  std::string state_path;
  std::string journal_path;
  std::string cursor_path;
  std::string log_path;
  bool operator==(const LegacyConfig&) const = default;
};

struct ControlConfig {
  std::string base_url;
  std::string channel;
  std::string tls_ca_file;
  std::string tls_server_name;
  base::Duration request_timeout{0};
  base::Duration artifact_timeout{0};
  bool operator==(const ControlConfig&) const = default;
};

struct Config {
  std::string schema;
  std::string agent_id;
  std::string service_id;
  std::string service_name;
  std::string bootstrap_service_name;
  std::string os;
  std::string arch;
  std::string base_root;
  std::string package_root;
  std::string version;
  int64_t release_id = 0;
  std::string child_identity;
  uint32_t child_uid = 0;
  uint32_t child_gid = 0;
  std::string child_sid;
  LegacyConfig legacy;
  ControlConfig control;
  bool operator==(const Config&) const = default;
};

// The whole pipeline. On failure the error alone carries information.
base::Result<Config> Decode(std::string_view document, std::string_view target_os, std::string_view target_arch);

// Normalises every path and sets unset members to their defaults; null: no-op.
void ApplyDefaults(Config* cfg, std::string_view target_os, std::string_view target_arch);

// The validation groups in order; the first failure wins. Never changes cfg.
base::Status Validate(std::string_view target_os, std::string_view target_arch, const Config& cfg);

// "^[A-Za-z0-9._:-]{1,128}$", the identity pattern shared with the rest of the
// installer (service ids, agent ids, credential ids).
bool ValidIdentity(std::string_view s);

}  // namespace agentx::installerconfig
