#include "agentx/dbutil/readonly_guard.h"

#include <array>
#include <string>
#include <vector>

#include "agentx/dbutil/unicode_case.h"
#include "base/text.h"

namespace agentx::dbutil {
namespace {

constexpr std::array<std::string_view, 21> kForbiddenWords = {
    "SET",    "EXEC",   "LOCK",    "CALL",    "DROP",     "GRANT",    "MERGE",
    "ALTER",  "BEGIN",  "COMMIT",  "CREATE",  "DELETE",   "UNLOCK",   "UPDATE",
    "INSERT", "REVOKE", "EXECUTE", "REPLACE", "ROLLBACK", "TRUNCATE", "SAVEPOINT",
};

bool IsForbidden(std::string_view word) {
  for (std::string_view w : kForbiddenWords) {
    if (w == word) return true;
  }
  return false;
}

// How one family of servers splits a statement into quoted parts. The guard
// does not know which server it guards, so it reads the statement every way
// below and must accept it every way: a word that any server would see as
// code is checked.
struct Lexing {
  bool backslash_escapes = false;       // '\'' keeps a quote inside '...'
  bool double_quote_backslash = false;  // and inside "..."
  bool backticks = false;               // `name`
  bool brackets = false;                // [name]
  bool dollar_quotes = false;           // $tag$ ... $tag$
  bool escape_strings = false;          // E'...' with backslash escapes
  bool hash_comments = false;           // # to the end of the line
  bool alternative_quotes = false;      // q'[...]', nq'{...}'
  bool hash_in_names = false;           // a # continues a name
};

constexpr Lexing kLexings[] = {
    // PostgreSQL, and the plain single-quote reading every server shares.
    {.dollar_quotes = true, .escape_strings = true},
    // PostgreSQL with standard_conforming_strings off.
    {.backslash_escapes = true, .dollar_quotes = true, .escape_strings = true},
    // MySQL and MariaDB: default, ANSI_QUOTES, NO_BACKSLASH_ESCAPES.
    {.backslash_escapes = true, .double_quote_backslash = true, .backticks = true, .hash_comments = true},
    {.backslash_escapes = true, .backticks = true, .hash_comments = true},
    {.backticks = true, .hash_comments = true},
    // SQL Server.
    {.brackets = true},
    // Oracle.
    {.alternative_quotes = true, .hash_in_names = true},
};

bool IsAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes of a name; any byte of a multi-byte character counts as a letter.
bool IsNameStart(unsigned char c) { return IsAsciiAlpha(c) || c == '_' || c >= 0x80; }
bool IsNamePart(unsigned char c, const Lexing& lx) {
  return IsNameStart(c) || IsDigit(c) || c == '$' || (lx.hash_in_names && c == '#');
}

struct Reading {
  std::string text;  // literals and comments blanked, names kept
  // The statement ended inside a name, a dollar or alternative quote, or a
  // literal with a backslash escape: quoting this reading cannot close.
  // A plain '...' left open is not counted: every server refuses it.
  bool lost = false;
};

// One lexing's reading of `s`. An unterminated literal is blanked to the end.
class Blanker {
 public:
  Blanker(std::string_view s, const Lexing& lx) : out_(s), lx_(lx) {}

  Reading Run() {
    bool in_name = false;
    while (i_ < out_.size()) {
      const unsigned char c = At(i_);
      if (in_name) {
        if (IsNamePart(c, lx_)) {
          ++i_;
          continue;
        }
        in_name = false;
      }
      if (c == '\'') {
        Literal(i_, i_ + 1, lx_.backslash_escapes);
      } else if (lx_.escape_strings && (c == 'E' || c == 'e') && At(i_ + 1) == '\'') {
        Literal(i_ + 1, i_ + 2, true);
      } else if (lx_.alternative_quotes && (c == 'N' || c == 'n') && (At(i_ + 1) == 'Q' || At(i_ + 1) == 'q') &&
                 At(i_ + 2) == '\'') {
        AlternativeLiteral(i_ + 1);
      } else if (lx_.alternative_quotes && (c == 'Q' || c == 'q') && At(i_ + 1) == '\'') {
        AlternativeLiteral(i_);
      } else if (c == '"') {
        Name('"', lx_.double_quote_backslash);
      } else if (lx_.backticks && c == '`') {
        Name('`', false);
      } else if (lx_.brackets && c == '[') {
        Name(']', false);
      } else if (lx_.dollar_quotes && c == '$') {
        Dollar();
      } else if (lx_.hash_comments && c == '#') {
        size_t end = out_.find('\n', i_);
        if (end == std::string::npos) end = out_.size();
        Blank(i_, end);
        i_ = end;
      } else if (IsNameStart(c)) {
        in_name = true;
        ++i_;
      } else {
        ++i_;
      }
    }
    return Reading{std::move(out_), lost_};
  }

 private:
  unsigned char At(size_t i) const { return i < out_.size() ? static_cast<unsigned char>(out_[i]) : 0; }
  void Blank(size_t from, size_t to) {
    for (size_t k = from; k < to && k < out_.size(); ++k) out_[k] = ' ';
  }
  void Unterminated(size_t from, bool lost) {
    Blank(from, out_.size());
    i_ = out_.size();
    lost_ = lost_ || lost;
  }

  // A '...' literal whose opening quote is at `quote`; scanning starts at
  // `from`. A doubled quote stays inside; so does an escaped one.
  void Literal(size_t quote, size_t from, bool backslash) {
    bool escaped = false;
    for (size_t k = from; k < out_.size(); ++k) {
      if (backslash && out_[k] == '\\') {
        escaped = true;
        ++k;
      } else if (out_[k] == '\'') {
        if (At(k + 1) == '\'') {
          ++k;
          continue;
        }
        Blank(quote, k + 1);
        i_ = k + 1;
        return;
      }
    }
    Unterminated(quote, escaped);
  }

  // q'X...X' with X any delimiter; the four opening brackets close with
  // their partners. `q` is the position of the q.
  void AlternativeLiteral(size_t q) {
    const size_t delim_at = q + 2;
    if (delim_at >= out_.size()) return Unterminated(q + 1, true);
    char close = out_[delim_at];
    switch (close) {
      case '[':
        close = ']';
        break;
      case '{':
        close = '}';
        break;
      case '(':
        close = ')';
        break;
      case '<':
        close = '>';
        break;
      default:
        break;
    }
    for (size_t k = delim_at + 1; k + 1 < out_.size(); ++k) {
      if (out_[k] == close && out_[k + 1] == '\'') {
        Blank(q + 1, k + 2);
        i_ = k + 2;
        return;
      }
    }
    Unterminated(q + 1, true);
  }

  // A quoted name, closed by `close` unless doubled. Not blanked.
  void Name(char close, bool backslash) {
    for (size_t k = i_ + 1; k < out_.size(); ++k) {
      if (backslash && out_[k] == '\\') {
        ++k;
      } else if (out_[k] == close) {
        if (At(k + 1) == static_cast<unsigned char>(close)) {
          ++k;
          continue;
        }
        i_ = k + 1;
        return;
      }
    }
    i_ = out_.size();
    lost_ = true;
  }

  // $1 is a parameter; $tag$ (tag empty or a name without "$") opens a
  // literal that runs to the same $tag$.
  void Dollar() {
    size_t k = i_ + 1;
    if (k < out_.size() && At(k) != '$') {
      if (!IsNameStart(At(k))) {
        ++i_;
        return;
      }
      while (k < out_.size() && (IsNameStart(At(k)) || IsDigit(At(k)))) ++k;
      if (At(k) != '$') {
        ++i_;
        return;
      }
    }
    if (k >= out_.size()) {
      ++i_;
      return;
    }
    const std::string tag = out_.substr(i_, k + 1 - i_);
    size_t end = out_.find(tag, k + 1);
    if (end == std::string::npos) return Unterminated(i_, true);
    Blank(i_, end + tag.size());
    i_ = end + tag.size();
  }

  std::string out_;
  const Lexing& lx_;
  size_t i_ = 0;
  bool lost_ = false;
};

// Maximal runs of letters, digits and "_".
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    bool word_rune = d.rune == '_' || (d.rune != base::kRuneError && IsLetterOrDigit(d.rune));
    if (word_rune && start == std::string_view::npos) start = i;
    if (!word_rune && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += static_cast<size_t>(d.size);
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

base::Status CheckWords(const std::vector<std::string_view>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "INTO") return base::Fail(base::NewError("read-only query must not use SELECT INTO"));
    if (w == "FOR" && i + 1 < words.size() && words[i + 1] == "UPDATE") {
      return base::Fail(base::NewError("read-only query must not use FOR UPDATE"));
    }
    if (IsForbidden(w)) {
      return base::Fail(base::Errorf("read-only query contains disallowed token {}", base::Quote(w)));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateReadOnlySelect(std::string_view statement) {
  std::string_view trimmed = base::TrimSpace(statement);
  if (trimmed.empty()) return base::Fail(base::NewError("read-only query is empty"));

  const std::string upper = ToUpperUnicode(trimmed);
  bool starts_with_select = upper.starts_with("SELECT");
  if (starts_with_select && upper.size() > 6) {
    base::DecodedRune next = base::DecodeRune(upper, 6);
    starts_with_select = base::IsGoSpace(next.rune) && next.rune != base::kRuneError;
  }
  if (!starts_with_select) return base::Fail(base::NewError("read-only query must start with SELECT"));

  if (trimmed.find(';') != std::string_view::npos) {
    return base::Fail(base::NewError("read-only query must be a single statement"));
  }
  if (trimmed.find("--") != std::string_view::npos || trimmed.find("/*") != std::string_view::npos ||
      trimmed.find("*/") != std::string_view::npos) {
    return base::Fail(base::NewError("read-only query must not contain SQL comments"));
  }

  std::vector<Reading> readings;
  for (const Lexing& lx : kLexings) readings.push_back(Blanker(trimmed, lx).Run());
  for (const Reading& r : readings) {
    if (base::Status st = CheckWords(Words(ToUpperUnicode(r.text))); !st) return st;
  }
  // Where such a reading ends inside its own quoting, where the statement
  // really ends is not known.
  for (const Reading& r : readings) {
    if (r.lost) return base::Fail(base::NewError("read-only query must be a single statement"));
  }
  return base::Ok();
}

}  // namespace agentx::dbutil
