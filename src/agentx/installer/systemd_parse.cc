/*
 * Parses text in the forms systemd uses for unit properties and builds escaped text for unit
 * files. Field parsing starts in SplitQuotedFields, a small state machine over decoded UTF-8; the
 * ExecStart and environment file parsers then interpret the fields it yields. In the other
 * direction, SupervisorDropIn assembles a drop-in from two escapers, one for command words and one
 * for path values. No state survives a call. Bad input comes back as an error result, except that
 * an environment file list that cannot be split gives an empty list.
 */
#include "agentx/installer/systemd_parse.h"

#include <algorithm>
#include <unordered_set>

#include <utf8proc.h>

#include "base/path.h"

namespace agentx::installer {
namespace {

using base::Error;
using base::Fail;

constexpr char kHex[] = "0123456789abcdef";

// One UTF-8 character from `s` at `i`: its code point (U+FFFD for a byte
// that starts no valid sequence) and its length in bytes.
std::pair<int32_t, size_t> NextRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // The -1 marks an undecodable byte, so callers can tell it from a genuine U+FFFD in the text.
  // The length of 1 lets their loops step past the byte and try again at the next one.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// Copies the original bytes of a decoded character, or the three-byte UTF-8 form of U+FFFD for an
// undecodable byte, so split fields never carry invalid sequences onward.
void AppendRune(std::string& out, std::string_view s, size_t i, std::pair<int32_t, size_t> r) {
  if (r.first < 0) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(s.substr(i, r.second));
  }
}

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Letters, marks, numbers, punctuation, symbols and the plain blank.
bool Printable(int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, unassigned code points and separators other than the plain
    // blank end here, which makes SystemdQuote escape them.
    default:
      return false;
  }
}

// Writes exactly `digits` lowercase hex digits, highest first and zero-padded: 0xa0 with 4 digits
// gives "00a0". Bits above that width are dropped, so the caller picks a width that fits the
// value.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

}  // namespace

base::Result<TextList> SplitQuotedFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string cur;
  // Holds the quote character that opened the current group, or 0 outside quotes.
  char quote = 0;
  bool escaped = false;
  for (size_t i = 0; i < text.size();) {
    auto r = NextRune(text, i);
    // This test comes first so that an escaped quote, blank or backslash is taken as plain text.
    // Escapes work the same inside single quotes, double quotes and bare text.
    if (escaped) {
      AppendRune(cur, text, i, r);
      escaped = false;
    } else if (r.first == '\\') {
      escaped = true;
    } else if (quote != 0) {
      // Only the character that opened the group closes it, so 'say "hi"' keeps its double quotes.
      // Closing does not end the field: a"b c"d becomes the single field "ab cd".
      if (r.first == quote) {
        quote = 0;
      } else {
        AppendRune(cur, text, i, r);
      }
    } else if (r.first == ' ' || r.first == '\t' || r.first == '\n') {
      // Runs of separators produce no empty fields, and neither does a bare pair of quotes,
      // because only a non-empty `cur` is stored. The clear that follows puts the moved-from
      // string back into a known state.
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
    } else if (r.first == '"' || r.first == '\'') {
      quote = static_cast<char>(r.first);
    } else {
      AppendRune(cur, text, i, r);
    }
    i += r.second;
  }
  if (escaped || quote != 0) return Fail(Error("unterminated quoted field"));
  if (!cur.empty()) fields.push_back(std::move(cur));
  if (fields.empty()) return TextList{};
  return TextList{std::move(fields)};
}

base::Result<SystemdExecStart> ParseSystemdExecStart(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return Fail(Error("systemd ExecStart is empty"));
  std::string_view words = value;
  const char* invalid = "invalid systemd ExecStart";
  // In the braced form only the text between "argv[]=" (7 characters) and the next " ;" is split.
  // For "{ path=/x ; argv[]=/x run ; }" that leaves "/x run". From here on, errors name argv.
  if (auto at = value.find("argv[]="); at != std::string_view::npos) {
    words = value.substr(at + 7);
    if (auto end = words.find(" ;"); end != std::string_view::npos) words = words.substr(0, end);
    words = Trim(words);
    invalid = "invalid systemd ExecStart argv";
  }
  auto fields = SplitQuotedFields(words);
  // The order of these tests matters: the result must hold a value, and then a list, before its
  // first field can be read. A program that is not an absolute path is refused.
  if (!fields || !fields->has_value() || (**fields)[0].empty() || (**fields)[0][0] != '/') {
    return Fail(Error(invalid));
  }
  auto& list = **fields;
  SystemdExecStart out;
  out.program = list[0];
  if (list.size() > 1) out.arguments = std::vector<std::string>(list.begin() + 1, list.end());
  return out;
}

std::vector<std::string> ParseSystemdEnvironmentFiles(std::string_view value) {
  std::vector<std::string> paths;
  auto fields = SplitQuotedFields(value);
  if (fields && fields->has_value()) {
    for (const auto& f : **fields) {
      // A suffix such as "(ignore_errors=yes)" normally arrives as a field of its own and is
      // dropped below for not starting with '/'. Cutting at a blank matters only for fields where
      // quotes or a backslash kept one.
      std::string p = f.substr(0, f.find(' '));
      if (!p.empty() && p[0] == '-') p.erase(0, 1);
      if (!p.empty() && p[0] == '/') paths.push_back(std::move(p));
    }
  }
  return UniqueStrings(paths);
}

bool ContainsEnvironmentPath(const std::vector<std::string>& environment, std::string_view name,
                             std::string_view path) {
  // Including '=' in the prefix forces a match on the whole name, so looking up "A" does not hit
  // "AB=/x".
  const std::string prefix = std::string(name) + "=";
  for (const auto& e : environment) {
    if (e.starts_with(prefix) && base::Clean(std::string_view(e).substr(prefix.size())) == base::Clean(path)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : list) {
    // The insert reports whether the text is new, so one lookup both tests for and records a
    // duplicate.
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string SystemdQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto r = NextRune(text, i);
    const int32_t c = r.first;
    // An undecodable byte is written as its own value, so 0xff becomes \xff and is not replaced as
    // it is in split fields.
    if (c < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (Printable(c)) {
      out.append(text.substr(i, r.second));
    } else {
      switch (c) {
        case 0x07:
          out += "\\a";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x0c:
          out += "\\f";
          break;
        case 0x0a:
          out += "\\n";
          break;
        case 0x0d:
          out += "\\r";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0b:
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(c), 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(c), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(c), 8);
          }
      }
    }
    i += r.second;
  }
  out += '"';
  return out;
}

base::Result<std::string> SystemdPathValue(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return Fail(Error("invalid systemd absolute path"));
  }
  std::string out;
  // Works byte by byte without decoding, so a multi-byte character becomes several escapes: 에
  // turns into \xec\x97\x90. A backslash is outside the kept set and becomes \x5c, so it cannot be
  // mistaken for the start of an escape.
  for (unsigned char c : path) {
    bool keep = c == '-' || c == '.' || c == '/' || (c >= '0' && c <= '9') || c == ':' || (c >= 'A' && c <= 'Z') ||
                c == '_' || (c >= 'a' && c <= 'z');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      AppendHex(out, c, 2);
    }
  }
  return out;
}

base::Result<int64_t> LinuxBootstrapMainPID(std::string_view value) {
  value = Trim(value);
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Nineteen digits reach at most 9999999999999999999, which fits in uint64_t, so the loop below
  // cannot wrap before the range check. Leading zeros count towards the limit.
  if (digits.empty() || digits.size() > 19) return Fail(Error("invalid Linux bootstrap MainPID"));
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(Error("invalid Linux bootstrap MainPID"));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // A sign is tolerated as long as the value stays non-negative: "+5" gives 5 and "-0" gives 0,
  // while "-1" fails.
  if (v > static_cast<uint64_t>(INT64_MAX) || (negative && v != 0)) {
    return Fail(Error("invalid Linux bootstrap MainPID"));
  }
  return static_cast<int64_t>(v);
}

base::Result<std::string> SupervisorDropIn(const std::string& instance_root, const std::string& base_root) {
  // All path values are converted before any text is built, so a relative path or one with a NUL
  // returns an error and never a partial drop-in.
  auto root = SystemdPathValue(instance_root);
  if (!root) return root;
  auto base = SystemdPathValue(base_root);
  if (!base) return base;
  auto run = SystemdPathValue("/run/welm-agent");
  if (!run) return run;
  const std::string clean = base::Clean(instance_root);
  // The empty ExecStart= clears the commands inherited from the unit; without it systemd would add
  // the new command to the old list. Command words go through SystemdQuote, while WorkingDirectory
  // and ReadWritePaths take the \xNN path form, in which a blank inside a path cannot split the
  // ReadWritePaths list.
  return "[Service]\n"
         "ExecStart=\n"
         "ExecStart=" +
         SystemdQuote(base::Join({clean, "bin", "kvel-agent-bootstrap"})) + " run --config " +
         SystemdQuote(base::Join({clean, "config", "bootstrap.yaml"})) +
         "\n"
         "User=root\n"
         "Group=root\n"
         "WorkingDirectory=" +
         *root +
         "\n"
         "ReadWritePaths=" +
         *base + " " + *run +
         "\n"
         "Restart=always\n"
         "RestartSec=5s\n";
}

}  // namespace agentx::installer
