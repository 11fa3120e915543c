/*
 * Checks the path functions mostly through tables of input and expected text, so a new case is
 * usually one more row. Each loop streams the row's input into its assertions, which identifies
 * the failing row. Only the Abs test depends on the process's surroundings, since it compares
 * results with the current working directory.
 */
#include "base/path.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// The rows cover plain and rooted paths, doubled slashes, "." elements and ".." that pops, piles
// up or stops at the root. Names such as "..." and "...b" must survive, because only an element of
// exactly one or two dots is special.
TEST(Path, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"a//b/./c/", "a/b/c"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"../a/../../b", "../../b"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..", "."},
      {"a/...b", "a/...b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning a clean path must change nothing; Rel relies on this form when it compares two
    // paths as text.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << c.in;
  }
}

// Rows come in relative and rooted versions, because both take the same element walk. "ab/cd"
// against "ab/cde" and "ab/c" catches a comparison by characters instead of by elements.
TEST(Path, Rel) {
  const struct {
    const char* base;
    const char* target;
    const char* want;  // nullptr: error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"", "a", "a"},
      // Not decidable lexically.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      // ASSERT stops the test here, since error() may only be read when there is no value.
      ASSERT_FALSE(got.has_value()) << c.base << " " << c.target;
      // The message carries the arguments as the caller wrote them, not their cleaned forms.
      EXPECT_EQ(got.error().Message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

// An all-empty list gives "", unlike Clean, which turns "" into ".". The rows with a leading empty
// element check that no slash is put in front of "a".
TEST(Path, JoinSkipsEmptyAndCleans) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a"}), "a");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "/a"}), "/a");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  EXPECT_EQ(Join({"a/", ""}), "a");
  EXPECT_EQ(Join({"", "", "a", "", "b"}), "a/b");
  // The joined text is "/var/lib/../x/y/", where ".." removes "lib" and the last slash is dropped.
  EXPECT_EQ(Join({"/var/lib", "../x", "y/"}), "/var/x/y");
  // This one goes through the vector overload: "a/../../b" pops "a", keeps the second ".." and
  // ends as "../b".
  EXPECT_EQ(Join(std::vector<std::string>{"a", "..", "..", "b"}), "../b");
}

TEST(Path, AbsJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Abs("/a/./b/../c").value(), "/a/c");
  // In the root directory, adding "/y" to cwd would expect "//y", so that case is spelled out.
  EXPECT_EQ(Abs("x/../y").value(), std::string(cwd) == "/" ? "/y" : std::string(cwd) + "/y");
  // An empty path is skipped as an element and leaves the working directory itself.
  EXPECT_EQ(Abs("").value(), Clean(cwd));
}

// One table drives three functions, which shows where they differ on the same input. For "a/b/",
// Dir cuts at the last slash and gives "a/b", while Base first drops trailing slashes and gives
// "b". In "a.d/b" the dot belongs to an earlier element, so Ext finds nothing.
TEST(Path, DirBaseExtIsAbs) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},          {".", ".", ".", "."},
      {"/", "/", "/", ""},         {"////", "/", "/", ""},
      {"a", ".", "a", ""},         {"/a", "/", "a", ""},
      {"a/b", "a", "b", ""},       {"a/b/", "a/b", "b", ""},
      {"/a/b//", "/a/b", "b", ""}, {"x/y.tar.gz", "x", "y.tar.gz", ".gz"},
      {"a.d/b", "a.d", "b", ""},   {"a/.hidden", "a", ".hidden", ".hidden"},
      {"a//b//c", "a/b", "c", ""}, {"/foo/../bar", "/", "bar", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  // IsAbs looks at the first character only, so an uncleaned "/a/../b" counts as absolute.
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/../b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
}

}  // namespace
}  // namespace base
