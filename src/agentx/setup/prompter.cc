/*
 * Carries the console dialogue over two streams. ReadLine is the one place that takes input and
 * sets eof_; after that, reads return nothing without touching the stream and the questions fall
 * back to their defined results. ReadString rests on ReadAnswer, and the number, menu and yes/no
 * questions rest on ReadString, so they share its trimming and blank handling. Secrets call
 * ReadLine directly with echo off.
 */
#include "agentx/setup/prompter.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>

#include "base/text.h"
#include "fmt/format.h"

namespace agentx::setup {
namespace {

// Switches a terminal's echo off for its lifetime.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The descriptor is remembered only once echo is really off, so the destructor restores
    // nothing it did not change, and active() stays false for pipes and files.
    if (::tcsetattr(fd, TCSANOW, &quiet) == 0) fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the terminal a second time, possibly too early.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  termios saved_{};
};

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" stops at the x and is rejected, and an overflow arrives
  // through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Prompter::Prompter(std::istream& in, std::ostream& out, int tty_fd) : in_(in), out_(out), tty_fd_(tty_fd) {}

void Prompter::Print(std::string_view text) { out_ << text; }

std::optional<std::string> Prompter::ReadLine(bool hide_echo) {
  // Shows the prompt before the read blocks.
  out_.flush();
  if (eof_) return std::nullopt;
  // Lives until the function returns, so echo comes back on every path.
  std::optional<EchoOff> echo;
  if (hide_echo) echo.emplace(tty_fd_);
  // At most kMaxLine bytes, line feed included, are ever held: a longer line
  // is not read to its end but ends the dialogue.
  std::string line;
  bool got_newline = false, too_long = false;
  for (;;) {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\n') {
      got_newline = true;
      break;
    }
    // The added 1 reserves room for the line feed, so a line holds at most 65535 bytes of text.
    if (line.size() + 1 >= kMaxLine) {
      too_long = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  // The operator's Enter was not echoed either: end the prompt's line.
  if (echo && echo->active()) out_ << "\n";
  // Text before a missing final line feed still counts as an answer; the end is recorded by the
  // next read.
  if (too_long || (!got_newline && line.empty())) {
    eof_ = true;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> Prompter::ReadAnswer(std::string_view label, std::string_view def) {
  if (def.empty()) {
    out_ << fmt::format("  {}: ", label);
  } else {
    out_ << fmt::format("  {} [{}]: ", label, def);
  }
  auto line = ReadLine(false);
  if (!line) return std::nullopt;
  return std::string(base::TrimSpace(*line));
}

std::string Prompter::ReadString(std::string_view label, std::string_view def) {
  auto answer = ReadAnswer(label, def);
  if (!answer || answer->empty()) return std::string(def);
  return *answer;
}

std::string Prompter::ReadStringRequired(std::string_view label) {
  while (!eof_) {
    std::string answer = ReadString(label, "");
    if (!answer.empty()) return answer;
    // Keeps the reminder from being printed when the input has just ended.
    if (eof_) break;
    out_ << "    (필수 항목입니다)\n";
  }
  return "";
}

int64_t Prompter::ReadInt(std::string_view label, int64_t def) {
  std::string answer = ReadString(label, std::to_string(def));
  return ParseDecimal(answer).value_or(def);
}

std::string Prompter::ReadPassword(std::string_view label) {
  out_ << fmt::format("  {}: ", label);
  auto line = ReadLine(true);
  if (!line) return "";
  return std::string(base::TrimSpace(*line));
}

std::string Prompter::ReadSecret(std::string_view label, std::string_view masked, std::string_view current) {
  if (masked.empty()) {
    out_ << fmt::format("  {}: ", label);
  } else {
    out_ << fmt::format("  {} [{}]: ", label, masked);
  }
  auto line = ReadLine(true);
  if (!line) return std::string(current);
  std::string answer(base::TrimSpace(*line));
  return answer.empty() ? std::string(current) : answer;
}

size_t Prompter::ReadChoice(std::string_view label, const std::vector<std::string>& options, size_t def) {
  for (size_t i = 0; i < options.size(); ++i) {
    out_ << fmt::format("{}{}. {}\n", i == def ? "  * " : "    ", i + 1, options[i]);
  }
  // Options count from 0 inside and from 1 on screen, so def 2 is offered as 3 and the answer "1"
  // returns 0.
  std::string answer = ReadString(label, std::to_string(def + 1));
  auto n = ParseDecimal(answer);
  if (!n || *n < 1 || *n > static_cast<int64_t>(options.size())) return def;
  return static_cast<size_t>(*n - 1);
}

bool Prompter::Confirm(std::string_view label, bool def) {
  // The default appears in the label and an empty one is passed on, so a blank answer stays
  // recognisable and no brackets are added.
  std::string answer = base::ToLowerASCII(ReadString(fmt::format("{} {}", label, def ? "(Y/n)" : "(y/N)"), ""));
  if (answer.empty()) return def;
  return answer == "y" || answer == "yes";
}

void Prompter::StepHeader(int step, int total, std::string_view title) {
  out_ << fmt::format("\nStep {}/{}: {}\n{}\n", step, total, title, std::string(40, '-'));
}

void Prompter::Result(bool success, std::string_view message) {
  out_ << (success ? "  -> " : "  !! ") << message << "\n";
}

}  // namespace agentx::setup
