/*
 * Turns unit file text into the settings a service manager acts on, and some values back into
 * display text. ParseUnit walks the files in order, joins continued lines, tracks the current
 * section and passes values to SplitWords or ParseTimespan where they need decoding, so later
 * files override single values and extend or reset lists. FormatTimespan and ShowQuote produce
 * output, and ParseEnvironmentFile reads a simpler syntax of its own without SplitWords. Nothing
 * is kept between calls.
 */
#include "testing/fakesystemctl/manager/unit_file.h"

#include <cstdlib>

namespace fakesystemctl::manager {
namespace {

// Carriage return counts as blank, so Trim also cleans lines that end in CRLF.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The size of cp picks the sequence length; the top bits go in the lead byte and six bits in each
// byte after it. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape at value[i] (just after the backslash); advances i past
// it. False when it is cut short or unknown.
bool Unescape(std::string_view value, size_t& i, std::string& out) {
  if (i >= value.size()) return false;
  const char c = value[i++];
  switch (c) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case 's':
      out.push_back(' ');
      return true;
    case '\\':
    case '"':
    case '\'':
    case ' ':
      out.push_back(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The letter fixes the digit count, so \x41b is the byte 0x41 followed by a plain b, and too
      // few digits fail.
      const size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > value.size()) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        const int h = HexValue(value[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        AppendUTF8(out, v);
      }
      return true;
    }
    default:
      // Octal takes three digits and c is already the first, so two more must follow. \101 gives
      // 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the letter A.
      if (c >= '0' && c <= '7' && i + 2 <= value.size()) {
        uint32_t v = static_cast<uint32_t>(c - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char d = value[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        i += 2;
        out.push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

// An unreadable value gives an empty list just as an empty one does, so a malformed dependency
// list adds nothing and raises no error.
std::vector<std::string> Words(std::string_view value) {
  return SplitWords(value).value_or(std::vector<std::string>{});
}

// "%%" is a literal percent sign; other percent codes are left as they are.
std::string ExpandPercent(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    out.push_back(v[i]);
    // The first sign has been copied, so only the second is skipped: 100%% becomes 100%.
    if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
  }
  return out;
}

// Keeps first-seen order. The list grows while add is walked, so repeats inside add are dropped
// too.
void AppendUnique(std::vector<std::string>& list, const std::vector<std::string>& add) {
  for (const auto& a : add) {
    bool seen = false;
    for (const auto& l : list) seen = seen || l == a;
    if (!seen) list.push_back(a);
  }
}

}  // namespace

// Scans once with two pieces of state: quote holds the open quote character or 0, and in_word
// tells whether a word has begun. Quotes do not end a word, so a"b c"d is the single word ab cd.
// Escapes are decoded inside both kinds of quotes as well as outside.
std::optional<std::vector<std::string>> SplitWords(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i++];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\') {
        if (!Unescape(value, i, cur)) return std::nullopt;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (Blank(c)) {
      if (in_word) out.push_back(std::move(cur));
      // The string may have been moved from, so it is cleared before the next word uses it.
      cur.clear();
      in_word = false;
      continue;
    }
    // Tracked apart from cur so that an empty pair of quotes still yields a word, the empty
    // string.
    in_word = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\') {
      if (!Unescape(value, i, cur)) return std::nullopt;
    } else {
      cur.push_back(c);
    }
  }
  if (quote != 0) return std::nullopt;
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// Adds up number and unit pairs in microseconds, with or without blanks between them: 1min 30s is
// 60000000 + 30000000 = 90000000. A sign is not accepted, and unit names match in lower case only.
std::optional<int64_t> ParseTimespan(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  // The largest value stands for no limit; FormatTimespan turns it back into the same word.
  if (value == "infinity") return INT64_MAX;
  int64_t total = 0;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && Blank(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && ((value[i] >= '0' && value[i] <= '9') || value[i] == '.')) ++i;
    // Each pass must read a number. Without this check, a character that fits neither a number nor
    // a unit would keep the loop from advancing.
    if (start == i) return std::nullopt;
    const double number = std::strtod(std::string(value.substr(start, i - start)).c_str(), nullptr);
    while (i < value.size() && Blank(value[i])) ++i;
    start = i;
    while (i < value.size() && value[i] >= 'a' && value[i] <= 'z') ++i;
    const std::string_view unit = value.substr(start, i - start);
    double scale = 0;
    if (unit.empty() || unit == "s" || unit == "sec" || unit == "second" || unit == "seconds") {
      scale = 1e6;
    } else if (unit == "us" || unit == "usec") {
      scale = 1;
    } else if (unit == "ms" || unit == "msec") {
      scale = 1e3;
    } else if (unit == "m" || unit == "min" || unit == "minute" || unit == "minutes") {
      scale = 60e6;
    } else if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") {
      scale = 3600e6;
    } else if (unit == "d" || unit == "day" || unit == "days") {
      scale = 86400e6;
    } else {
      return std::nullopt;
    }
    total += static_cast<int64_t>(number * scale);
  }
  return total;
}

// Takes as many of each unit as fit and carries the remainder down, leaving out units that count
// zero. 90000000 gives 1min and leaves 30000000, which is 30s.
std::string FormatTimespan(int64_t usec) {
  if (usec == INT64_MAX) return "infinity";
  if (usec <= 0) return "0";
  struct Unit {
    const char* name;
    int64_t size;
  };
  // Must stay sorted from largest to smallest; the last size of 1 brings the remainder to zero.
  static constexpr Unit kUnits[] = {{"d", 86400000000}, {"h", 3600000000}, {"min", 60000000},
                                    {"s", 1000000},     {"ms", 1000},      {"us", 1}};
  std::string out;
  for (const Unit& u : kUnits) {
    if (usec < u.size) continue;
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(usec / u.size) + u.name;
    usec %= u.size;
  }
  return out;
}

// The error pointer must be valid; it is written only on failure. Unknown sections and keys are
// passed over, but a line without an equals sign fails in any section. Single settings keep the
// last value assigned.
std::optional<UnitConfig> ParseUnit(const UnitFiles& unit, std::string* error) {
  UnitConfig cfg;
  for (size_t f = 0; f < unit.files.size(); ++f) {
    const auto& [path, text] = unit.files[f];
    if (f > 0) cfg.drop_in_paths.push_back(path);
    // Section and continuation start afresh in each file, so a drop-in must open its own section
    // before its settings count.
    std::string section;
    std::string pending;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view raw(text.data() + pos, end - pos);
      pos = end + 1;
      std::string_view line = Trim(raw);
      // With a continuation open, a blank line is not skipped but completes the joined line.
      if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
      if (!line.empty() && line.back() == '\\') {
        pending.append(line.substr(0, line.size() - 1));
        // A blank replaces the backslash and line break, so the words on either side stay apart
        // even though Trim removes the next line's indentation.
        pending.push_back(' ');
        continue;
      }
      std::string full = pending + std::string(line);
      pending.clear();
      if (full.empty()) continue;
      if (full.front() == '[' && full.back() == ']') {
        section = full.substr(1, full.size() - 2);
        continue;
      }
      const size_t eq = full.find('=');
      if (eq == std::string::npos) {
        *error = path + ": line without '=': " + full;
        return std::nullopt;
      }
      const std::string key(Trim(std::string_view(full).substr(0, eq)));
      const std::string val = ExpandPercent(Trim(std::string_view(full).substr(eq + 1)));
      if (section == "Install") {
        // Set by an assignment inside the section; a bare [Install] header does not set it.
        cfg.has_install = true;
      } else if (section == "Unit") {
        if (key == "Requires") {
          // An empty value clears what earlier lines and files gathered, and Words then has
          // nothing to add.
          if (val.empty()) cfg.requires_units.clear();
          AppendUnique(cfg.requires_units, Words(val));
        } else if (key == "Wants") {
          if (val.empty()) cfg.wants.clear();
          AppendUnique(cfg.wants, Words(val));
        } else if (key == "After") {
          if (val.empty()) cfg.after.clear();
          AppendUnique(cfg.after, Words(val));
        } else if (key == "StartLimitBurst") {
          cfg.start_limit_burst = std::atoll(val.c_str());
        } else if (key == "StartLimitIntervalSec") {
          auto v = ParseTimespan(val);
          if (!v) {
            *error = path + ": bad " + key;
            return std::nullopt;
          }
          cfg.start_limit_interval_usec = *v;
        }
      } else if (section == "Service") {
        if (key == "ExecStart") {
          if (val.empty()) {
            cfg.exec_start.clear();
            continue;
          }
          auto words = SplitWords(val);
          if (!words || words->empty()) {
            *error = path + ": bad ExecStart";
            return std::nullopt;
          }
          std::string& program = words->front();
          bool at = false;
          // Strips the prefix characters in any order, leaving the program's path. Only @ affects
          // the arguments: the word after the path is then the name to run under, and it is
          // removed so that real arguments follow the program. The value -@/bin/a name x ends as
          // /bin/a and x.
          while (!program.empty() && std::string_view("-@+!:").find(program[0]) != std::string_view::npos) {
            at = at || program[0] == '@';
            program.erase(0, 1);
          }
          if (at && words->size() > 1) words->erase(words->begin() + 1);
          cfg.exec_start.push_back(std::move(*words));
        } else if (key == "Environment") {
          if (val.empty()) cfg.environment.clear();
          auto words = SplitWords(val);
          if (!words) {
            *error = path + ": bad Environment";
            return std::nullopt;
          }
          for (auto& w : *words) {
            // Words that are no assignment are dropped without an error; repeated names are all
            // kept, in order.
            if (w.find('=') != std::string::npos) cfg.environment.push_back(std::move(w));
          }
        } else if (key == "EnvironmentFile") {
          if (val.empty()) {
            cfg.environment_files.clear();
            continue;
          }
          EnvironmentFile e;
          e.path = val;
          if (e.path.starts_with("-")) {
            e.ignore_missing = true;
            e.path.erase(0, 1);
          }
          cfg.environment_files.push_back(std::move(e));
        } else if (key == "User") {
          cfg.user = val;
        } else if (key == "Group") {
          cfg.group = val;
        } else if (key == "WorkingDirectory") {
          auto words = SplitWords(val);
          // A single word is used in decoded form, so a quoted path loses its quotes. Otherwise
          // the raw value is kept, and an unquoted path with blanks stays whole.
          cfg.working_directory = words && words->size() == 1 ? words->front() : val;
        } else if (key == "Restart") {
          cfg.restart = val;
        } else if (key == "RestartSec") {
          auto v = ParseTimespan(val);
          if (!v) {
            *error = path + ": bad RestartSec";
            return std::nullopt;
          }
          cfg.restart_usec = *v;
        } else if (key == "StartLimitBurst") {
          // Writes the same field as the key in the Unit section, so whichever comes last wins.
          cfg.start_limit_burst = std::atoll(val.c_str());
        }
      }
    }
  }
  return cfg;
}

// Works line by line, with no continuations and no escapes decoded. The split is at the first
// equals sign, so export A="b=c" becomes A=b=c. Lines without one are skipped, and repeated names
// stay in order.
std::vector<std::string> ParseEnvironmentFile(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view val = Trim(line.substr(eq + 1));
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      val = val.substr(1, val.size() - 2);
    }
    out.push_back(std::string(key) + "=" + std::string(val));
  }
  return out;
}

// An empty word is quoted too, or it would vanish from the output. A single quote forces double
// quotes but is not escaped inside them.
std::string ShowQuote(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && !Blank(c) && c != '"' && c != '\'' && c != '\\';
  if (plain) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace fakesystemctl::manager
