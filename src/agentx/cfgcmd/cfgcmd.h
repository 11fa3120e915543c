// The configuration commands of the agent program: show-config, edit-config,
// encrypt-config and decrypt-config. Each Run* takes the arguments after its
// command word and returns the exit status (0 success or help, 1 failure,
// 2 malformed command line). Single-threaded.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/setup/prompter.h"
#include "base/error.h"

namespace agentx::cfgcmd {

// The console prompter shared with setup and onboard.
using setup::Prompter;

// A secret as show-config prints it: unchanged when `show`; otherwise
// "(미설정)" when empty, "*" per byte up to 4 bytes, else the first and last
// two bytes around one "*" per byte between.
std::string MaskString(std::string_view value, bool show);

// The sectioned report of show-config.
void ShowConfig(const config::Config& cfg, std::ostream& out, bool show_secrets);

// The interactive section editor; writes the whole record back to `path`
// (sealed again when the path names an encrypted file) once the operator
// confirms. Declining the save is no error.
base::Status EditConfig(config::Config& cfg, const std::string& path, Prompter& p);

int RunShowConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// `in_fd` is the descriptor behind `in` (for echo control), or -1.
int RunEditConfig(const std::vector<std::string>& args, std::istream& in, int in_fd, std::ostream& out,
                  std::ostream& err);
int RunEncryptConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunDecryptConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Replaces `path` with `data` through a new private file renamed over it
// (a symbolic link at the path is replaced, never written through). Secrets
// may be inside: a file made here is private to its owner (0600); an existing
// file's owner, group and owner/group permission bits are kept, its bits for
// others are dropped.
base::Status WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace agentx::cfgcmd
