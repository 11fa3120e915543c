// Config -> YAML text in schema order, two-space indentation unless asked
// for another width.
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "agentx/config/schema.h"
#include "agentx/config/yaml_scalar.h"
#include "base/duration.h"
#include "base/text.h"

namespace agentx::config {
namespace {

// Turns a Config into YAML by letting schema::Describe walk the fields and hand each one to a
// YAMLFields visitor. The visitor knows its indentation and passes the value to one shared Writer,
// which appends lines to a single string. Nested records and source entries get their own visitor
// over the same Writer, so text order follows call order. Strings go through NeedsQuotes and
// Quote, so text such as "0" or "yes" reads back as text.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  bool b;
  if (yaml::IsNullWord(s) || yaml::IsCoreBool(s, &b) || yaml::IsLegacyBool(s, &b) || yaml::ParseInt(s) ||
      yaml::ParseFloat(s)) {
    return true;
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) != std::string_view::npos) return true;
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return true;
  // "a: b" would split into a key and a value, and "x #y" would lose "#y" as a comment; "a:b" has
  // neither pattern and stays plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  // The unsigned type matters: as signed char, the bytes of "키" would be negative and count as
  // below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return !base::ValidUTF8(s);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Byte 0x1b becomes \x1B. Bytes from 0x80 up take the other branch unchanged, which
          // keeps multi-byte UTF-8 whole.
          out += fmt::format("\\x{:02X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Scalar(std::string_view s) { return NeedsQuotes(s) ? Quote(s) : std::string(s); }

std::string Float(double v) {
  // These spellings go out unquoted and read as floats, whereas the text ".inf" is quoted by
  // Scalar.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return base::FormatFloat(v);
}

class Writer {
 public:
  explicit Writer(int step) : step_(step) {}
  int step() const { return step_; }
  // Moves the text out, so call it once, after the last field.
  std::string Take() { return std::move(out_); }

  void Text(int ind, std::string_view key, std::string_view v) { Line(ind, key, Scalar(v)); }
  void Int(int ind, std::string_view key, int64_t v) { Line(ind, key, std::to_string(v)); }
  void Bool(int ind, std::string_view key, bool v) { Line(ind, key, v ? "true" : "false"); }
  void Real(int ind, std::string_view key, double v) { Line(ind, key, Float(v)); }
  void Dur(int ind, std::string_view key, base::Duration d) { Line(ind, key, Scalar(base::FormatDuration(d))); }
  void Section(int ind, std::string_view key) { Line(ind, key, ""); }

  void Map(int ind, std::string_view key, const StringMap& m) {
    // A bare "key:" would read as null, so an empty map is spelled out.
    if (m.empty()) {
      Line(ind, key, "{}");
      return;
    }
    Section(ind, key);
    for (const auto& [k, v] : m) Text(ind + step_, k, v);
  }

  void List(int ind, std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) {
      Line(ind, key, "[]");
      return;
    }
    Section(ind, key);
    for (const std::string& e : v) out_ += std::string(ind + step_, ' ') + "- " + Scalar(e) + "\n";
  }

  // Starts a list item whose first key follows "- ".
  void Item(int ind) { item_ = ind; }

 private:
  // Expects a value already rendered. Empty means a section header; an empty text arrives as two
  // quote characters and is still written.
  void Line(int ind, std::string_view key, std::string_view value) {
    // A pending item replaces the indentation of one line only: Item(4) gives four spaces and "-
    // ", and later keys use their own indentation of 6.
    if (item_ >= 0) {
      out_ += std::string(item_, ' ') + "- ";
      item_ = -1;
    } else {
      out_ += std::string(ind, ' ');
    }
    out_ += Scalar(key);
    out_ += ':';
    if (!value.empty()) {
      out_ += ' ';
      out_ += value;
    }
    out_ += '\n';
  }

  std::string out_;
  int item_ = -1;
  int step_;
};

// Writes the fields of one record at one indentation.
class YAMLFields {
 public:
  YAMLFields(Writer& w, int ind) : w_(w), ind_(ind) {}

  void Text(std::string_view key, std::string_view, const std::string& s, const schema::Default<std::string>&) {
    w_.Text(ind_, key, s);
  }
  // Secrets are written in clear, so the returned YAML is as sensitive as the config itself.
  void Secret(std::string_view key, std::string_view, const std::string& s) { w_.Text(ind_, key, s); }
  void Int(std::string_view key, std::string_view, int v, const schema::Default<int64_t>&) { w_.Int(ind_, key, v); }
  void Int64(std::string_view key, std::string_view, int64_t v) { w_.Int(ind_, key, v); }
  void Bool(std::string_view key, std::string_view, bool v) { w_.Bool(ind_, key, v); }
  void Real(std::string_view key, std::string_view, double v, const schema::Default<double>&) { w_.Real(ind_, key, v); }
  void Dur(std::string_view key, std::string_view, base::Duration d, const schema::Default<base::Duration>&) {
    w_.Dur(ind_, key, d);
  }
  void Map(std::string_view key, std::string_view, const StringMap& m) { w_.Map(ind_, key, m); }
  void List(std::string_view key, std::string_view, const std::vector<std::string>& v) { w_.List(ind_, key, v); }
  template <typename R>
  void Record(std::string_view key, std::string_view, const char*, const R& r) {
    w_.Section(ind_, key);
    YAMLFields inner(w_, ind_ + w_.step());
    schema::Describe(inner, r);
  }
  void Sources(std::string_view key, std::string_view, const std::vector<TableSourceConfig>& v) {
    if (v.empty()) {
      w_.List(ind_, key, {});
      return;
    }
    w_.Section(ind_, key);
    for (const TableSourceConfig& t : v) {
      w_.Item(ind_ + w_.step());
      // The 2 is the width of "- ", whatever the step, and keeps later keys under the first one.
      YAMLFields entry(w_, ind_ + w_.step() + 2);
      schema::Describe(entry, t);
    }
  }
  void MemoryText(std::string_view, const std::string&) {}

 private:
  Writer& w_;
  int ind_;
};

}  // namespace

std::string EncodeYAML(const Config& c) { return EncodeYAML(c, 2); }

std::string EncodeYAML(const Config& c, int indent) {
  // A width of 0 would put nested keys level with their parent, and a negative one would become a
  // huge space count.
  Writer w(indent < 2 ? 2 : indent);
  YAMLFields root(w, 0);
  schema::Describe(root, c);
  return w.Take();
}

}  // namespace agentx::config
