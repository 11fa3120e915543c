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
  // In and out: the capacity of the buffer going in, the number of bytes written coming out.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(k);
  return key + pub;
}

// Builds the record of a file that does not exist. Its digest covers the word "missing", a NUL and
// the path, so two absent paths still have different digests.
inline ResourceSecurity MissingResource(const std::string& path) {
  std::string material = "missing";
  // Added separately because a NUL inside the literal would end the string there.
  material.push_back('\0');
  material += path;
  return {path, "missing", "-", "-", 0, "", Sha256Hex(material)};
}

// Valid as returned, so a test can break one field and know the cause of the failure.
inline LegacySnapshot Snapshot(const std::string& service_id = "svc.1") {
  LegacySnapshot s;
  s.schema = std::string(kLegacySnapshotSchema);
  s.service_id = service_id;
  s.executable = "/opt/agent/kvel-agent";
  s.arguments = std::vector<std::string>{"run"};
  s.working_directory = "/opt/agent";
  s.environment = std::vector<std::string>{"AGENT_CONFIG=/etc/agent/config.yaml"};
  // Empty, not absent: validation requires the list to be present.
  s.environment_files = std::vector<std::string>{};
  s.account = "svc_agent";
  s.dependencies = std::vector<std::string>{"network.target"};
  s.start_mode = "enabled";
  s.failure_policy = R"({"restart":"always"})";
  s.config_path = "/etc/agent/config.yaml";
  s.token_path = "/etc/agent/token";
  s.tls_paths = std::vector<std::string>{};
  s.state_path = "/var/lib/agent/state";
  s.journal_path = "/var/lib/agent/journal";
  s.cursor_path = "/var/lib/agent/cursor";
  s.log_path = "/var/log/agent.log";
  // Tests edit this entry through front(), so the list must not be empty.
  s.resource_security_list =
      std::vector<ResourceSecurity>{{"/etc/agent/config.yaml", "file", "991", "991", 0640,
                                     "user::rw-\ngroup::r--\nother::---\n\n", std::string(64, 'a')}};
  s.binary_sha256 = std::string(64, 'b');
  s.acl_digest = std::string(64, 'c');
  // A fixed, non-zero UTC time: validation demands both properties, and a constant makes repeated
  // signing give equal bytes.
  s.captured_at = durable::Timestamp::UTC(base::FromUnixNanos(1781600000123000000));
  return s;
}

}  // namespace agentx::installer::test
