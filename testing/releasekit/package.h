// Trust policies and complete release packages (archive, package manifest,
// descriptor and their signatures) for tests and the development tool.
// Each builder has hooks that let a test break exactly one thing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentx/release/trust_policy.h"
#include "testing/releasekit/archive_builder.h"
#include "testing/releasekit/signing.h"

namespace releasekit {

struct PolicyKey {
  KeyPair key;
  std::string status = "active";
  bool allow_release_verify = false;
  bool spki_text = false;  // carry the key as SubjectPublicKeyInfo instead of raw
};

// The policy document as an editable JSON value.
nlohmann::ordered_json PolicyDocument(
    uint64_t generation, const std::vector<PolicyKey>& keys,
    const agentx::release::ArchiveLimits& limits = agentx::release::ArchiveLimits::Defaults());
// Its canonical bytes.
std::string Canonical(const nlohmann::ordered_json& doc);

struct ArchiveMember {
  std::string name;
  std::string data;
};

struct PackageSpec {
  std::string version = "1.4.0";
  std::string os = "linux";
  std::string arch = "amd64";
  std::string channel = "stable";
  std::string child = "#!/bin/sh\necho child-ok\n";
  KeyPair key;  // signs the descriptor and, unless manifest_key is set, the manifest
  std::optional<KeyPair> manifest_key;

  std::function<void(nlohmann::ordered_json&)> edit_manifest;
  // The manifest file's bytes (canonical unless changed here).
  std::function<void(std::string&)> edit_manifest_bytes;
  std::function<void(std::string&)> edit_checksums;
  std::function<void(std::string&)> edit_manifest_sig;
  // The members in archive order, before the archive is written.
  std::function<void(std::vector<ArchiveMember>&)> edit_members;
  // Turns members into TAR entries (linux) or ZIP entries (windows).
  std::function<void(std::vector<TarEntry>&)> edit_tar;
  std::function<void(std::vector<ZipEntry>&)> edit_zip;
  TarGzOptions tar;
  ZipOptions zip;
  std::function<void(nlohmann::ordered_json&)> edit_descriptor;
};

struct Package {
  std::string archive;
  std::string archive_filename;
  std::string descriptor;      // canonical JSON
  std::string descriptor_sig;  // signature text
  std::string manifest;
  std::string manifest_sig;
  std::string checksums;
};

Package BuildPackage(const PackageSpec& spec);

}  // namespace releasekit
