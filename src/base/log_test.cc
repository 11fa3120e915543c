/*
 * Checks the logger by comparing whole output lines with golden text. Most tests log into a
 * MemorySink, read the lines back, and pass each through WithoutTime, which verifies the shape of
 * the timestamp and cuts it out so that the rest is predictable. The concurrency test uses a sink
 * without a lock, so that whole lines prove the logger's own locking. The cases cover value
 * encoding, bound and repeated keys, level filtering and parsing, and replacing the default
 * logger.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base::log {
namespace {

// Splits off the "time" member so the rest can be compared as a golden text.
// "2026-12-16T18:16:49.123+09:00" or "...123Z".
bool IsLogTime(std::string_view t) {
  // Each d stands for one digit and other characters match themselves. The shape has 23
  // characters, so a time is 24 long with "Z" or 29 with an offset such as +09:00.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (t.size() != shape.size() + 1 && t.size() != shape.size() + 6) return false;
  auto matches = [](std::string_view text, std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
        return false;
      }
    }
    return true;
  };
  if (!matches(t, shape)) return false;
  std::string_view zone = t.substr(shape.size());
  return zone == "Z" || ((zone[0] == '+' || zone[0] == '-') && matches(zone.substr(1), "dd:dd"));
}

std::string WithoutTime(const std::string& line) {
  const std::string_view head = "{\"time\":\"";
  // A timestamp holds no quote, so the first quote and comma after the opening text mark its end.
  size_t end = line.find("\",", head.size());
  if (line.rfind(head, 0) != 0 || end == std::string::npos ||
      !IsLogTime(std::string_view(line).substr(head.size(), end - head.size()))) {
    // Returned in place of the line, so the caller's comparison fails and the message shows the
    // whole offending text.
    return "NO TIME: " + line;
  }
  // Skips the closing quote and comma and puts the opening brace back, which leaves a complete
  // object that starts with level.
  return "{" + line.substr(end + 2);
}

TEST(LogTest, LineLayoutAndValueKinds) {
  auto sink = std::make_shared<MemorySink>();
  Logger base(sink, Level::kInfo);
  Logger bound = base.With({{"component", "poller"}, {"sourceProfile", "주문"}});
  // One attribute for nearly every kind of value. The unsigned 3u and the negative int64_t take
  // different integer alternatives, and the "<x>" in the error text has to come out unescaped.
  bound.Info("=== Kvel Agent 시작 ===", {{"error", Errorf("dial tcp: {}", "refused <x>")},
                                         {"elapsed", std::chrono::milliseconds(1500)},
                                         {"seq", int64_t{-7}},
                                         {"count", 3u},
                                         {"ratio", 0.5},
                                         {"tiny", 1e-7},
                                         {"nan", std::nan("")},
                                         {"ok", true},
                                         {"tables", std::vector<std::string>{"a<b", "\b"}},
                                         {"nothing", nullptr},
                                         {"raw", RawJSON{R"({"k":1})"}},
                                         {"ctl", "a\tb\n\x01\b"},
                                         {"bad", "\xff"}});
  auto lines = sink->Lines();
  // The message data contains a newline, but it is escaped, so the record still counts as one
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"level":"INFO","msg":"=== Kvel Agent 시작 ===","component":"poller",)"
                                   R"("sourceProfile":"주문","error":"dial tcp: refused <x>","elapsed":1500000000,)"
                                   R"("seq":-7,"count":3,"ratio":0.5,"tiny":1e-7,)"
                                   R"("nan":"!ERROR:json: unsupported value: NaN","ok":true,)"
                                   R"("tables":["a<b","\b"],"nothing":null,"raw":{"k":1},)"
                                   R"("ctl":"a\tb\n\u0001\u0008","bad":"\ufffd"})");
  // Lines strips the newline, so the raw text is needed to see that the record ends with one.
  EXPECT_EQ(sink->Text().back(), '\n');
}

TEST(LogTest, BoundAttributesAccumulateWithoutLeakingBack) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, Level::kDebug);
  Logger a = root.With({{"k1", 1}});
  // Uses the vector overload, while the line above uses the initializer_list one.
  Logger b = a.With(std::vector<Attr>{{"k2", "two"}});
  root.Debug("root");
  a.Warn("a", {{"call", "x"}});
  b.Error("b");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Logged after a and b were derived, yet it carries neither k1 nor k2: With changes a copy and
  // leaves its source alone.
  EXPECT_EQ(WithoutTime(lines[0]), R"({"level":"DEBUG","msg":"root"})");
  EXPECT_EQ(WithoutTime(lines[1]), R"({"level":"WARN","msg":"a","k1":1,"call":"x"})");
  EXPECT_EQ(WithoutTime(lines[2]), R"({"level":"ERROR","msg":"b","k1":1,"k2":"two"})");
}

TEST(LogTest, EachKeyAppearsOncePerLine) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, Level::kInfo);
  Logger profile = root.With({{"sourceProfile", "p1"}, {"table", "orders"}});
  // Rebinds table, so the new value takes the place in order of a freshly bound attribute: after
  // sourceProfile and before component.
  Logger rebound = profile.With({{"table", "archive"}, {"component", "poller"}});
  // A named vector, so that the last case goes through the vector overload of Log with the same
  // key twice.
  std::vector<Attr> repeated = {{"seq", "1"}, {"seq", "2"}};
  struct Case {
    std::function<void()> log;
    const char* want;
  };
  const Case cases[] = {
      {[&] {
         profile.Info("bound only", {{"interval", 5}});
       },
       R"({"level":"INFO","msg":"bound only","sourceProfile":"p1","table":"orders","interval":5})"},
      {[&] {
         // The bound table is left out and the new value appears among the call attributes, after
         // the remaining bound ones.
         profile.Info("call replaces bound", {{"table", "resend"}, {"code", 3}});
       },
       R"({"level":"INFO","msg":"call replaces bound","sourceProfile":"p1","table":"resend","code":3})"},
      {[&] { rebound.Info("with replaces bound"); },
       R"({"level":"INFO","msg":"with replaces bound","sourceProfile":"p1","table":"archive","component":"poller"})"},
      {[&] { root.Log(Level::kInfo, "last of one call wins", repeated); },
       R"({"level":"INFO","msg":"last of one call wins","seq":"2"})"},
  };
  // All cases run before the lines are read. Each logs exactly one line, so line i belongs to case
  // i.
  for (const Case& c : cases) c.log();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(WithoutTime(lines[i]), cases[i].want);
}

TEST(LogTest, LevelFiltering) {
  auto sink = std::make_shared<MemorySink>();
  // The minimum level itself must pass, so exactly the warning and the error are expected.
  Logger l(sink, Level::kWarn);
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error("e");
  EXPECT_FALSE(l.Enabled(Level::kInfo));
  EXPECT_TRUE(l.Enabled(Level::kWarn));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"w")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"e")"), std::string::npos);

  // Has no sink at all, so even the highest level is reported as disabled.
  Logger discard;
  EXPECT_FALSE(discard.Enabled(Level::kError));
  discard.Error("nowhere");  // must not crash
}

TEST(LogTest, ParseLevel) {
  struct Case {
    const char* in;
    Level want;
  };
  // Besides letter case and ASCII blanks, the table covers trimming of the Unicode spaces U+3000
  // and U+00A0. "err" and "de bug" show that only whole words match, with no prefixes and no
  // removal of inner spaces.
  const Case cases[] = {
      {"debug", Level::kDebug},  {" DEBUG\n", Level::kDebug}, {"Warn", Level::kWarn},
      {"warning", Level::kWarn}, {"ERROR", Level::kError},    {"\u3000error\u00a0", Level::kError},
      {"info", Level::kInfo},    {"", Level::kInfo},          {"verbose", Level::kInfo},
      {"err", Level::kInfo},     {"de bug", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in, Level::kInfo), c.want) << c.in;
  // A different fallback from the table's shows that unknown text gives the caller's choice and
  // not a fixed kInfo.
  EXPECT_EQ(ParseLevel("nonsense", Level::kError), Level::kError);
  EXPECT_STREQ(LevelName(Level::kWarn), "WARN");
}

// A sink that takes no lock of its own and writes each line byte by byte,
// giving other threads every chance to cut in: lines only stay whole when
// the logger itself lets one write run at a time. Each byte lands in a slot
// of its own (no two writes touch the same memory), so the sink is free of
// data races even when the logger fails.
class PiecewiseSink : public Sink {
 public:
  // The buffer gets its full size up front, since growing it during concurrent writes would move
  // bytes that other threads are storing.
  explicit PiecewiseSink(size_t capacity) : buf_(capacity, '\0') {}
  void Write(std::string_view line) override {
    for (char c : line) {
      // The atomic increment gives each byte a slot of its own. Two overlapping calls would get
      // alternating slots and so mix their lines visibly.
      const size_t at = next_.fetch_add(1);
      // Bytes past the capacity are dropped, but the counter still moves on. That is why Lines
      // limits the length to the smaller of the two.
      if (at < buf_.size()) buf_[at] = c;
      std::this_thread::yield();
    }
  }
  // Only once every writer has finished.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(std::string(buf_.data(), std::min(next_.load(), buf_.size())));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::vector<char> buf_;
  std::atomic<size_t> next_{0};
};

// Lines from many threads arrive whole, one per write.
TEST(LogTest, ConcurrentLinesDoNotInterleave) {
  // One megabyte is ample: 4 threads with 200 lines each give 800 lines of less than 100 bytes.
  auto sink = std::make_shared<PiecewiseSink>(1 << 20);
  Logger l(sink, Level::kInfo);
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so every write
    // has finished before the sink is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread captures its own copy of the logger and derives another from it. All of them
      // still share one mutex, which is what the test relies on.
      threads.emplace_back([l, t] {
        Logger mine = l.With({{"thread", t}});
        for (int i = 0; i < 200; ++i) mine.Info("tick", {{"i", i}});
      });
    }
  }
  std::vector<std::string> got;
  for (const auto& line : sink->Lines()) got.push_back(WithoutTime(line));
  std::vector<std::string> want;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      // Doubled braces are how fmt writes a literal brace, so this gives lines such as
      // {"level":"INFO","msg":"tick","thread":0,"i":5}.
      want.push_back(fmt::format(R"({{"level":"INFO","msg":"tick","thread":{},"i":{}}})", t, i));
    }
  }
  // The order in which threads get their turn is not fixed, so both sides are sorted. A torn, lost
  // or doubled line still makes the lists differ.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(LogTest, DefaultIsReplaceable) {
  auto sink = std::make_shared<MemorySink>();
  // Kept so that the default can be put back below. It is process-wide state, and other tests in
  // the same program would otherwise log into this sink.
  Logger saved = Default();
  Default().Info("dropped");
  SetDefault(Logger(sink, Level::kInfo));
  Default().Info("kept");
  SetDefault(saved);
  Default().Info("dropped again");
  auto lines = sink->Lines();
  // Only the message sent between the two SetDefault calls may arrive, which shows that both the
  // replacement and the restoring take effect.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"level":"INFO","msg":"kept"})");
}

}  // namespace
}  // namespace base::log
