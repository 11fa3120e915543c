// Capture and restore of a path's owner, group, permission bits and POSIX
// ACL. The ACL goes through getfacl and setfacl rather than libacl because
// its stored form is getfacl's own text (resolved names, effective-rights
// comments, default entries after the access entries): that text is kept in
// the signed legacy snapshot and covered by its digests, and setfacl reads
// exactly that text back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "agentx/installer/exec.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/native_files.h"
#include "base/files.h"
#include "base/text.h"

namespace agentx::installer {
namespace {

constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

// Go's strconv.ParseUint(s, 10, 32) with its error texts.
base::Result<uint32_t> ParseID(const std::string& s) {
  uint64_t v = 0;
  bool syntax = s.empty();
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') {
      syntax = true;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) range = true;
  }
  if (syntax) return base::Fail(base::Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(s)));
  if (range) return base::Fail(base::Errorf("strconv.ParseUint: parsing {}: value out of range", base::Quote(s)));
  return static_cast<uint32_t>(v);
}

base::Status RunSetfacl(const std::vector<std::string>& args, const std::string& input) {
  ExecRequest req;
  req.program = "setfacl";
  req.args = args;
  req.stdin_data = input;
  req.stdin_null = input.empty();
  req.combine_output = true;
  std::string output;
  auto r = RunProgram(req, &output);
  if (!r) {
    return base::Fail(base::Error::WithCause(
        fmt::format("restore Linux ACL: {} ({})", r.error().Message(), base::TrimSpace(output)), r.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<ResourceSecurity> CaptureNativeSecurity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return base::Fail(base::NewError("unsafe Linux legacy resource"));
  }
  if (LookPath("getfacl").empty())
    return base::Fail(base::NewError("getfacl is required for exact legacy ACL capture"));
  ExecRequest req;
  req.program = "getfacl";
  req.args = {"-cp", "--absolute-names", path};
  req.stdin_null = true;
  auto acl = RunProgram(req);
  if (!acl) return base::Fail(base::Wrap(acl.error(), "capture Linux ACL"));
  if (acl->output.empty()) return base::Fail(base::NewError("capture Linux ACL: getfacl printed nothing"));

  ResourceSecurity r;
  r.path = path;
  r.owner = std::to_string(st.st_uid);
  r.group = std::to_string(st.st_gid);
  r.mode = static_cast<uint32_t>(st.st_mode & 0777);
  r.acl = std::move(acl->output);
  if (S_ISREG(st.st_mode)) {
    r.kind = "file";
    auto d = NativeRegularSecurityDigest(path);
    if (!d) return base::Fail(d.error());
    r.sha256 = *d;
  } else {
    r.kind = "directory";
    std::string material = "directory";
    material.push_back('\0');
    material += path;
    material.push_back('\0');
    material += std::to_string(r.mode);
    r.sha256 = Sha256Hex(material);
  }
  return r;
}

base::Status RestoreNativeSecurity(const ResourceSecurity& record) {
  const std::string& path = record.path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return base::Fail(base::NewError("unsafe Linux restore resource"));
  }
  auto uid = ParseID(record.owner);
  if (!uid) return base::Fail(uid.error());
  auto gid = ParseID(record.group);
  if (!gid) return base::Fail(gid.error());
  // The snapshot holds just rwx for owner, group and others. A change of owner clears the
  // set-id bits of a file, so the special bits found now are put back with the
  // recorded permissions: the migration itself never changes them, and a
  // set-group-id directory or a sticky directory must keep that protection.
  const mode_t special = st.st_mode & kSpecialBits;
  while (::lchown(path.c_str(), *uid, *gid) != 0) {
    if (errno != EINTR) return base::Fail(base::PathError("chown", path, errno));
  }
  const mode_t mode = static_cast<mode_t>(record.mode & 0777) | special;
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  if (LookPath("setfacl").empty())
    return base::Fail(base::NewError("setfacl is required for exact legacy ACL restore"));
  // Setting a list replaces the default entries only when it names some: a
  // directory recorded without a default ACL must lose one it gained since.
  if (S_ISDIR(st.st_mode) && !record.acl.starts_with("default:") &&
      record.acl.find("\ndefault:") == std::string::npos) {
    if (auto s = RunSetfacl({"-k", path}, ""); !s) return s;
  }
  return RunSetfacl({"--set-file=-", path}, record.acl);
}

}  // namespace agentx::installer
