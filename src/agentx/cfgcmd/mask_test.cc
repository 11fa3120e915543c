// How show-config masks a secret.
#include <gtest/gtest.h>

#include "agentx/cfgcmd/cfgcmd.h"

namespace agentx::cfgcmd {
namespace {

// Four bytes is the longest value fully starred; five is the first to show its ends. With `show`
// set, an empty value stays empty without the placeholder.
TEST(MaskStringTest, CountsBytes) {
  EXPECT_EQ(MaskString("", false), "(미설정)");
  EXPECT_EQ(MaskString("", true), "");
  EXPECT_EQ(MaskString("a", false), "*");
  EXPECT_EQ(MaskString("abcd", false), "****");
  EXPECT_EQ(MaskString("abcde", false), "ab*de");
  EXPECT_EQ(MaskString("abcdefgh", false), "ab****gh");
  EXPECT_EQ(MaskString("abcdefgh", true), "abcdefgh");
}

}  // namespace
}  // namespace agentx::cfgcmd
