// Test fixtures: a valid legacy snapshot and deterministic signing keys.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "agentx/installer/hexdigest.h"
#include "agentx/installer/snapshot.h"

namespace agentx::installer::test {

// A 64-byte Ed25519 key whose seed is 32 copies of `n`.
inline std::string SigningKey(unsigned char n) {
  std::string key(32, static_cast<char>(n));
  EVP_PKEY* k =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32);
  std::string pub(32, '\0');
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(k);
  return key + pub;
}

inline ResourceSecurity MissingResource(const std::string& path) {
  std::string material = "missing";
  material.push_back('\0');
  material += path;
  return {path, "missing", "-", "-", 0, "", Sha256Hex(material)};
}

inline LegacySnapshot Snapshot(const std::string& service_id = "svc.1") {
  LegacySnapshot s;
  s.Schema = std::string(kLegacySnapshotSchema);
  s.ServiceID = service_id;
  s.Executable = "/opt/agent/kvel-agent";
  s.Arguments = std::vector<std::string>{"run"};
  s.WorkingDirectory = "/opt/agent";
  s.Environment = std::vector<std::string>{"AGENT_CONFIG=/etc/agent/config.yaml"};
  s.EnvironmentFiles = std::vector<std::string>{};
  s.Account = "svc_agent";
  s.Dependencies = std::vector<std::string>{"network.target"};
  s.StartMode = "enabled";
  s.FailurePolicy = R"({"restart":"always"})";
  s.ConfigPath = "/etc/agent/config.yaml";
  s.TokenPath = "/etc/agent/token";
  s.TLSPaths = std::vector<std::string>{};
  s.StatePath = "/var/lib/agent/state";
  s.JournalPath = "/var/lib/agent/journal";
  s.CursorPath = "/var/lib/agent/cursor";
  s.LogPath = "/var/log/agent.log";
  s.ResourceSecurityList =
      std::vector<ResourceSecurity>{{"/etc/agent/config.yaml", "file", "991", "991", 0640,
                                     "user::rw-\ngroup::r--\nother::---\n\n", std::string(64, 'a')}};
  s.BinarySHA256 = std::string(64, 'b');
  s.ACLDigest = std::string(64, 'c');
  s.CapturedAt = durable::Timestamp::UTC(base::FromUnixNanos(1781600000123000000));
  return s;
}

}  // namespace agentx::installer::test
