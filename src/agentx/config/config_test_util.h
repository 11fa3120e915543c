// Shared fixtures of the configuration tests (test-only; not part of the
// library).
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/config/supervised_config_test_util.h"
#include "testing/support/temp_dir.h"

namespace agentx::config::testing {

// Decodes and defaults, failing the test on a decode error.
inline Config Parse(const std::string& yaml) {
  auto c = DecodeYAML(yaml);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  if (!c) return Config{};
  c->ApplyDefaults();
  return *c;
}

inline Config ValidConfig() { return Parse(kValidYAML); }

// A private temporary directory (under TMPDIR) with helpers for the
// configuration files a test writes into it.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("config") {}
  std::string File(const std::string& name) const { return path() + "/" + name; }
  std::string Write(const std::string& name, const std::string& data) const {
    const std::string p = File(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
};

}  // namespace agentx::config::testing
