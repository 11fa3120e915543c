// The doctor: one pass over an installation's configuration, local
// directories, source profiles, gateway token, gateway reachability and
// customer database, each finding one Check with PASS, WARN or FAIL.
//
// Run never fails and prints nothing; it changes nothing the agent owns (its
// probe files are removed, its UPDATE probe is always rolled back) and opens
// database handles of its own. Single-threaded.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::doctor {

inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kFail = "FAIL";

struct Check {
  std::string name;  // with "[profile]" for per-profile checks
  std::string status;
  std::string message;
  std::string detail;
};

struct Result {
  std::vector<Check> checks;
  // Every status present, 0 when none.
  std::map<std::string, int> Counts() const;
  bool HasFail() const;
};

struct CheckOptions {
  base::Duration timeout{};  // gateway dial; 5s when not above 0
  int dry_run_limit = 0;     // 10 when not above 0
  bool skip_gateway = false;
  bool check_runtime_write = false;
  std::string log_dir;              // blank: not checked
  base::Duration max_clock_skew{};  // 5m when not above 0
  std::optional<base::Error> config_error;
};

// The context's deadline bounds the gateway dial and the database checks'
// statements as one budget for the whole run.
Result Run(const base::Context& ctx, const config::Config& cfg, const std::string& config_path, CheckOptions opts);

void Print(std::ostream& out, const config::Config& cfg, const Result& r);

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// ---- pieces with rules of their own, exposed for tests ----

// The Korean name a report shows for a check name ("FieldMap[a]" ->
// "컬럼 매핑[a]"); unknown names unchanged.
std::string DisplayName(std::string_view name);

// A one-line command that prints this host's public address, for the
// operator to hand to the gateway's staff. The echo service comes from
// KVEL_PUBLIC_IP_ECHO_URL (an http(s) URL of plain URL characters), else
// the built-in default. The doctor itself never contacts it.
std::string PublicIPCommand();

std::string DiagnoseGatewayError(std::string_view addr, std::string_view message);
std::string DiagnoseSourceDBError(std::string_view message, const config::SourceConfig& source);
std::string DiagnoseConfigError(std::string_view message);

// A TCP connection to "host:port", closed at once. Failure texts name the
// cause the way the remedies expect ("connection refused", "i/o timeout",
// "no such host").
base::Status DialTCP(const base::Context& ctx, const std::string& addr, base::Duration timeout);

// A time with the zone offset it came with.
struct ZonedTime {
  base::Time time;
  int offset_seconds = 0;
};
// The database clock's text forms; a text without zone is read in the
// host's zone. Failure: "unsupported DB time value \"...\"".
base::Result<ZonedTime> ParseDBTimeString(std::string_view text);
// RFC 3339 to the second in the time's own offset ("Z" for 0).
std::string FormatZoned(const ZonedTime& t);
// Rounded to the second, Go's duration form ("5m1s").
std::string FormatSkew(base::Duration skew);

}  // namespace agentx::doctor
