/*
 * Works out where an agent's result cursor is kept and builds sorted table labels from
 * configuration profiles. A caller's instance root wins; otherwise the cleaned agent id names a
 * directory under data, beside the configuration file. Only paths are computed here: no directory
 * is created, and failures come back through base::Result.
 */
#include "cmd/agent/instance.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"

namespace agentcmd {

namespace {
bool Kept(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
}
}  // namespace

std::string SafeInstanceComponent(std::string_view agent_id) {
  std::string_view id = base::TrimSpace(agent_id);
  std::string out;
  out.reserve(id.size());
  for (size_t pos = 0; pos < id.size();) {
    base::DecodedRune d = base::DecodeRune(id, pos);
    // The size check keeps only characters that took a single byte, so the cast to char loses
    // nothing.
    out.push_back(Kept(d.rune) && d.size == 1 ? static_cast<char>(d.rune) : '_');
    // Moves on by at least one byte, so the loop ends even if the decoder reports size 0.
    pos += d.size > 0 ? d.size : 1;
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

base::Result<std::string> DefaultAgentInstanceRoot(const std::string& config_path, std::string_view agent_id) {
  auto abs = base::Abs(config_path);
  if (!abs) return base::Fail(abs.error());
  std::string component = SafeInstanceComponent(agent_id);
  // An id such as "한글" becomes "__" and then nothing, which would leave the agent without a
  // directory of its own.
  if (component.empty()) return base::Fail(base::NewError("agent_id로 instance root를 만들 수 없음"));
  return base::Join({base::Dir(*abs), "data", component});
}

base::Result<std::string> AgentResultCursorPath(const std::string& config_path, std::string_view agent_id,
                                                std::string_view instance_root_env) {
  std::string root(base::TrimSpace(instance_root_env));
  if (root.empty()) {
    auto def = DefaultAgentInstanceRoot(config_path, agent_id);
    if (!def) return base::Fail(def.error());
    root = *def;
  }
  // The default root is already absolute, but one given by the caller may be relative.
  auto abs = base::Abs(root);
  if (!abs) return base::Fail(abs.error());
  return base::Join({*abs, "result-cursor"});
}

std::vector<std::string> SourceProfileTables(const std::vector<agentx::config::Config>& profiles) {
  std::vector<std::string> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) {
    out.push_back(p.source_id.empty() ? p.table : p.source_id + ":" + p.table);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace agentcmd
