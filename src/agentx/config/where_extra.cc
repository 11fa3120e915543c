// The relay puts where_extra inside "( ... )" next to its own conditions. That
// wrapping only holds when the text cannot close the parenthesis itself, so
// every way a supported server might split the text into literals, quoted
// names and comments must leave its parentheses paired.
#include <string>
#include <string_view>

#include "agentx/config/config.h"

namespace agentx::config {
namespace {

// How one server (or one server mode) reads quotes and comments.
struct Lexing {
  bool backslash_escapes = false;       // '\'' inside '...'
  bool double_quote_backslash = false;  // and inside "..."
  bool escape_strings = false;          // E'...' with backslash escapes
  bool backticks = false;               // `name`
  bool brackets = false;                // [name]
  bool dollar_quotes = false;           // $tag$ ... $tag$
  bool alternative_quotes = false;      // q'[...]'
  bool hash_comments = false;           // # to the end of the line
  bool dash_needs_space = false;        // "--" opens a comment only before white space
  bool nested_comments = false;         // /* /* */ */
  bool executable_comments = false;     // /*! ... */ is code, not a comment
};

constexpr Lexing kLexings[] = {
    // PostgreSQL, with and without standard_conforming_strings.
    {.escape_strings = true, .dollar_quotes = true, .nested_comments = true},
    {.backslash_escapes = true, .escape_strings = true, .dollar_quotes = true, .nested_comments = true},
    // MySQL and MariaDB: default, ANSI_QUOTES, NO_BACKSLASH_ESCAPES.
    {.backslash_escapes = true,
     .double_quote_backslash = true,
     .backticks = true,
     .hash_comments = true,
     .dash_needs_space = true,
     .executable_comments = true},
    {.backslash_escapes = true,
     .backticks = true,
     .hash_comments = true,
     .dash_needs_space = true,
     .executable_comments = true},
    {.backticks = true, .hash_comments = true, .dash_needs_space = true, .executable_comments = true},
    // SQL Server.
    {.brackets = true, .nested_comments = true},
    // Oracle.
    {.alternative_quotes = true},
};

enum class Outcome { kBalanced, kUnbalanced, kUnterminated };

bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

class ParenCheck {
 public:
  ParenCheck(std::string_view s, const Lexing& lx) : s_(s), lx_(lx) {}

  Outcome Run() {
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const bool after_name = i_ > 0 && IsNameByte(static_cast<unsigned char>(s_[i_ - 1]));
      bool closed = true;
      if (c == '\'') {
        closed = Quoted(i_ + 1, '\'', lx_.backslash_escapes);
      } else if (lx_.escape_strings && (c == 'E' || c == 'e') && At(i_ + 1) == '\'' && !after_name) {
        closed = Quoted(i_ + 2, '\'', true);
      } else if (lx_.alternative_quotes && (c == 'Q' || c == 'q') && At(i_ + 1) == '\'' && !after_name) {
        closed = Alternative();
      } else if (c == '"') {
        closed = Quoted(i_ + 1, '"', lx_.double_quote_backslash);
      } else if (lx_.backticks && c == '`') {
        closed = Quoted(i_ + 1, '`', false);
      } else if (lx_.brackets && c == '[') {
        closed = Quoted(i_ + 1, ']', false);
      } else if (lx_.dollar_quotes && c == '$' && !after_name) {
        closed = Dollar();
      } else if (c == '-' && At(i_ + 1) == '-' && (!lx_.dash_needs_space || IsSpaceOrEnd(At(i_ + 2)))) {
        closed = LineComment();
      } else if (lx_.hash_comments && c == '#') {
        closed = LineComment();
      } else if (c == '/' && At(i_ + 1) == '*' && !Executable()) {
        closed = BlockComment();
      } else {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return Outcome::kUnbalanced;
        ++i_;
      }
      if (!closed) return Outcome::kUnterminated;
    }
    return depth == 0 ? Outcome::kBalanced : Outcome::kUnbalanced;
  }

 private:
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  static bool IsSpaceOrEnd(char c) { return c == '\0' || static_cast<unsigned char>(c) <= ' '; }

  // Skips to just past the closing `close` (a doubled one stays inside).
  bool Quoted(size_t from, char close, bool backslash) {
    for (size_t k = from; k < s_.size(); ++k) {
      if (backslash && s_[k] == '\\') {
        ++k;
      } else if (s_[k] == close) {
        if (At(k + 1) == close) {
          ++k;
          continue;
        }
        i_ = k + 1;
        return true;
      }
    }
    return false;
  }

  // q'X...X'; the four opening brackets close with their partners.
  bool Alternative() {
    const size_t delim_at = i_ + 2;
    if (delim_at >= s_.size()) return false;
    char close = s_[delim_at];
    if (close == '[') close = ']';
    if (close == '{') close = '}';
    if (close == '(') close = ')';
    if (close == '<') close = '>';
    for (size_t k = delim_at + 1; k + 1 < s_.size(); ++k) {
      if (s_[k] == close && s_[k + 1] == '\'') {
        i_ = k + 2;
        return true;
      }
    }
    return false;
  }

  // $tag$ ... $tag$ with an empty tag or a name; "$1" is a parameter.
  bool Dollar() {
    size_t k = i_ + 1;
    while (k < s_.size() && IsNameByte(static_cast<unsigned char>(s_[k]))) ++k;
    if (At(k) != '$' || (k > i_ + 1 && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9')) {
      ++i_;
      return true;
    }
    const std::string_view tag = s_.substr(i_, k + 1 - i_);
    const size_t end = s_.find(tag, k + 1);
    if (end == std::string_view::npos) return false;
    i_ = end + tag.size();
    return true;
  }

  // A comment that runs to the end of the text would also swallow the
  // closing parenthesis and the rest of the statement.
  bool LineComment() {
    const size_t end = s_.find('\n', i_);
    if (end == std::string_view::npos) return false;
    i_ = end + 1;
    return true;
  }

  // MySQL runs the body of /*! ... */ (and MariaDB of /*M! ... */).
  bool Executable() const {
    if (!lx_.executable_comments) return false;
    return At(i_ + 2) == '!' || (At(i_ + 2) == 'M' && At(i_ + 3) == '!');
  }

  bool BlockComment() {
    int open = 0;
    for (size_t k = i_; k + 1 < s_.size(); ++k) {
      if (s_[k] == '/' && s_[k + 1] == '*' && (open == 0 || lx_.nested_comments)) {
        ++open;
        ++k;
      } else if (s_[k] == '*' && s_[k + 1] == '/') {
        ++k;
        if (--open == 0) {
          i_ = k + 1;
          return true;
        }
      }
    }
    return false;
  }

  std::string_view s_;
  const Lexing& lx_;
  size_t i_ = 0;
};

}  // namespace

base::Status ValidateWhereExtra(std::string_view where_extra) {
  for (const Lexing& lx : kLexings) {
    switch (ParenCheck(where_extra, lx).Run()) {
      case Outcome::kBalanced:
        break;
      case Outcome::kUnbalanced:
        return base::Fail(
            base::NewError("where_extra 괄호 짝이 맞지 않음: 문자열, 따옴표 이름, 주석 밖의 ( 와 ) 는 짝을 이뤄야 함"));
      case Outcome::kUnterminated:
        return base::Fail(base::NewError("where_extra에 닫히지 않은 따옴표나 주석이 있음"));
    }
  }
  return base::Ok();
}

}  // namespace agentx::config
