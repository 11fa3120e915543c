// Test helpers of the installer module: a scratch directory under TMPDIR,
// file writing, shell-free command runs and a real second system account
// (root only; tests skip without it).
#pragma once

#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentx/installer/exec.h"

namespace agentx::installer::testutil {

inline void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) -> int {
        ::remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// A fresh directory under TMPDIR, removed with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : ".") + "/installer-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) {
      char* abs = ::realpath(p, nullptr);
      path_ = abs ? abs : p;
      std::free(abs);
    }
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs a program; its output, or the failure text prefixed with "FAILED: ".
inline std::string Run(const std::string& program, const std::vector<std::string>& args) {
  ExecRequest req;
  req.program = program;
  req.args = args;
  req.stdin_null = true;
  req.combine_output = true;
  std::string partial;
  auto r = RunProgram(req, &partial);
  return r ? r->output : "FAILED: " + r.error().Message() + ": " + partial;
}

inline std::string Getfacl(const std::string& path) { return Run("getfacl", {"-cp", "--absolute-names", path}); }

// A system account made for the test binary's run and removed at its end.
class TestAccount {
 public:
  TestAccount() {
    if (::geteuid() != 0 || LookPath("useradd").empty()) return;
    RemoveStale();
    name_ = "kvelinst" + std::to_string(::getpid());
    const std::string out =
        Run("useradd", {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
    if (out.starts_with("FAILED")) {
      error_ = out;
      name_.clear();
      return;
    }
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestAccount() {
    if (!name_.empty()) Run("userdel", {name_});
  }
  bool ok() const { return uid_ != 0; }
  // Accounts of earlier runs that were killed before their clean-up.
  static void RemoveStale() {
    std::vector<std::string> stale;
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
      const std::string name = pw->pw_name;
      if (!name.starts_with("kvelinst")) continue;
      const long pid = std::atol(name.c_str() + 8);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::endpwent();
    for (const std::string& name : stale) Run("userdel", {name});
  }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// One account for the whole test binary, made before the first test and
// removed after the last.
class SharedAccountEnv : public ::testing::Environment {
 public:
  void SetUp() override { account = std::make_unique<TestAccount>(); }
  void TearDown() override { account.reset(); }
  std::unique_ptr<TestAccount> account;
};
inline SharedAccountEnv* const kSharedAccountEnv =
    static_cast<SharedAccountEnv*>(::testing::AddGlobalTestEnvironment(new SharedAccountEnv));
inline TestAccount& SharedAccount() { return *kSharedAccountEnv->account; }

#define KVEL_REQUIRE_ROOT()                                                                       \
  do {                                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owner changes and ACLs); CI runs as root"; \
  } while (0)

}  // namespace agentx::installer::testutil
