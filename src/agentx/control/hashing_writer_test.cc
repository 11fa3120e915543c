#include "agentx/control/hashing_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentx::control {
namespace {
namespace hashing_writer_test {

// Keeps what it is given; fails the write that would take it past
// `fail_after` bytes and counts any write that comes after that.
class RecordingWriter : public ByteWriter {
 public:
  base::Status Write(std::string_view b) override {
    if (failed) {
      ++writes_after_failure;
      return base::Fail(base::NewError("written after failing"));
    }
    if (fail_after >= 0 && static_cast<int64_t>(data.size() + b.size()) > fail_after) {
      failed = true;
      return base::Fail(base::NewError("disk full"));
    }
    data.append(b);
    return base::Ok();
  }
  std::string data;
  int64_t fail_after = -1;
  bool failed = false;
  int writes_after_failure = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

constexpr size_t kBlock = HashingWriter::kBlock;
constexpr size_t kRing = HashingWriter::kBlock * HashingWriter::kSlots;

TEST(HashingWriterTest, PassesEveryByteInOrderAndHashesIt) {
  struct Case {
    const char* name;
    size_t total;
    size_t piece;  // the size of each Put, the last one shorter
  };
  const Case cases[] = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"one block exactly", kBlock, kBlock},
      {"one block and a byte", kBlock + 1, 16384},
      {"pieces across block edges", 3 * kBlock + 123, 7777},
      {"more than the ring, record-sized pieces", 3 * kRing + 5, 16384},
      {"more than the ring in one piece", 2 * kRing + 17, 2 * kRing + 17},
  };
  for (bool helper : {false, true}) {
    for (const auto& c : cases) {
      const std::string input = Pattern(c.total);
      RecordingWriter w;
      HashingWriter hw(w, helper);
      for (size_t pos = 0; pos < input.size(); pos += c.piece) {
        ASSERT_TRUE(hw.Put(std::string_view(input).substr(pos, c.piece))) << c.name;
      }
      EXPECT_FALSE(hw.Finish()) << c.name;
      EXPECT_EQ(hw.DigestHex(), SHA256Hex(input)) << c.name << " helper=" << helper;
      EXPECT_TRUE(w.data == input) << c.name << " helper=" << helper;
    }
  }
}

// After a failed write nothing more reaches the writer, the producer is told
// to stop within a ring's worth of input, and Finish reports the first error.
TEST(HashingWriterTest, StopsAtTheFirstFailedWrite) {
  for (bool helper : {false, true}) {
    for (int64_t fail_after : {int64_t{0}, int64_t{1000}, static_cast<int64_t>(2 * kBlock + 1)}) {
      const std::string piece = Pattern(16384);
      RecordingWriter w;
      w.fail_after = fail_after;
      HashingWriter hw(w, helper);
      bool stopped = false;
      const size_t most = static_cast<size_t>(fail_after) + kRing + 2 * kBlock;
      for (size_t fed = 0; fed <= most && !stopped; fed += piece.size()) stopped = !hw.Put(piece);
      EXPECT_TRUE(stopped) << "fail_after=" << fail_after << " helper=" << helper;
      auto err = hw.Finish();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), "disk full");
      EXPECT_EQ(w.writes_after_failure, 0);
      EXPECT_LE(static_cast<int64_t>(w.data.size()), fail_after);
    }
  }
}

}  // namespace hashing_writer_test
}  // namespace
}  // namespace agentx::control
