// Shared fixtures of the configuration tests (test-only; not part of the
// library).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

// Decodes and defaults, failing the test on a decode error.
inline Config Parse(const std::string& yaml) {
  auto c = DecodeYAML(yaml);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  if (!c) return Config{};
  c->ApplyDefaults();
  return *c;
}

inline Config ValidConfig() { return Parse(kValidYAML); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& data) const {
    const std::string p = File(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace agentx::config::testing
