// The operator's console dialogue, one answer line per question: free text
// whose default shows in brackets, menus picked by number, confirmations,
// and secrets that a terminal does not echo.
//
// Every question reads exactly one line and always resolves to a value: a
// blank answer, an answer that does not fit and the end of the input each
// give a defined result, so a dialogue runs to its end even on a closed
// input. Not thread-safe; the streams must outlive the Prompter.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agentx::setup {

class Prompter {
 public:
  // Longest accepted line, its line feed included; a longer one counts as
  // the end of the input.
  static constexpr size_t kMaxLine = 65536;

  // `tty_fd` is the descriptor behind `in` (or -1): when it is a terminal,
  // secrets are read with its echo switched off.
  Prompter(std::istream& in, std::ostream& out, int tty_fd = -1);
  Prompter(const Prompter&) = delete;
  Prompter& operator=(const Prompter&) = delete;

  void Print(std::string_view text);

  // Free text, trimmed; blank or no line gives `def`.
  std::string ReadString(std::string_view label, std::string_view def);
  // As ReadString, but the trimmed answer as typed (blank included), or
  // nullopt when no line came.
  std::optional<std::string> ReadAnswer(std::string_view label, std::string_view def);
  // Asks until a non-blank answer comes; empty once the input has ended.
  std::string ReadStringRequired(std::string_view label);
  // A decimal integer; anything else gives `def`.
  int64_t ReadInt(std::string_view label, int64_t def);
  // A secret without default, trimmed; empty at the end of the input.
  std::string ReadPassword(std::string_view label);
  // A secret whose stored value is shown masked in the brackets (none when
  // `masked` is empty); a blank answer or no line keeps `current`.
  std::string ReadSecret(std::string_view label, std::string_view masked, std::string_view current);
  // A numbered menu; returns the chosen index, `def` for any unusable answer.
  size_t ReadChoice(std::string_view label, const std::vector<std::string>& options, size_t def);
  // "y"/"yes" (any case) is yes, blank is `def`, anything else no.
  bool Confirm(std::string_view label, bool def);
  void StepHeader(int step, int total, std::string_view title);
  void Result(bool success, std::string_view message);

  // Set once a read found no further line; never cleared.
  bool AtEOF() const { return eof_; }

 private:
  std::optional<std::string> ReadLine(bool hide_echo);

  std::istream& in_;
  std::ostream& out_;
  int tty_fd_;
  bool eof_ = false;
};

}  // namespace agentx::setup
