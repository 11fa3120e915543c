// Verification of a downloaded release archive (the artifact) against a
// verified descriptor and the trust policy. Only a successful verification
// yields the members that extraction may write.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agentx/release/archive_reader.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/trust_policy.h"
#include "base/error.h"

namespace agentx::release {

// A source read at offsets only, so an open file that nothing else moves can
// be shared. ReadAt returns fewer bytes than asked only at the end of the
// data; any other failure is an error.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<size_t> ReadAt(char* dst, size_t n, int64_t offset) const = 0;
};

// pread(2) over a descriptor the caller keeps open.
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  base::Result<size_t> ReadAt(char* dst, size_t n, int64_t offset) const override;

 private:
  int fd_;
};

// Bytes in memory; `data` must outlive the reader.
class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(char* dst, size_t n, int64_t offset) const override;

 private:
  std::string_view data_;
};

class VerifiedArtifact;
struct VerifiedDescriptor;

base::Result<VerifiedArtifact> VerifyChildArchive(const ReaderAt& source, int64_t length,
                                                  const VerifiedDescriptor& descriptor, const TrustPolicy& policy);

// The result of VerifyChildArchive: the descriptor and the four member files.
// A default-constructed value holds no members, and extraction refuses it.
class VerifiedArtifact {
 public:
  VerifiedArtifact() = default;

  ReleaseDescriptor descriptor;

  // The verified members, name to bytes (read-only).
  const ArchiveMembers& files() const { return files_; }

 private:
  friend base::Result<VerifiedArtifact> VerifyChildArchive(const ReaderAt&, int64_t, const VerifiedDescriptor&,
                                                           const TrustPolicy&);
  ArchiveMembers files_;
};

}  // namespace agentx::release
