/*
 * Runs the attachment loader against real files, links and a FIFO in a temporary directory, from
 * the string helpers up to whole rows. TempDir builds the directory tree, Loader makes a loader
 * from a configuration, and tables of cases compare results and often complete error texts, so a
 * changed message or a changed order of checks shows up here. Some tests call ReadFile directly
 * with a hand-made ResolvedFile to reach states that ResolveMMSFile would not hand over. In a few
 * tests the order of steps matters, because links are created or directories swapped between two
 * reads.
 */
#include "agentx/fieldmap/mms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentx::fieldmap {
namespace {
namespace mms_test {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The s suffix on these literals is needed: they contain NUL bytes, and a std::string built from a
// plain character pointer would end at the first one.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01"s;
const std::string kJPEG = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s;
const std::string kGIF = "GIF89a\x01\0\x01\0"s;
const std::string kBMP = "BM\x3a\0\0\0\0\0"s;
// Detected as image/webp, a type without a code of its own, which makes it the sample for the
// extension fallback in MimeToMtype.
const std::string kWEBP = "RIFF\x1a\0\0\0WEBPVP8 \x0e\0\0\0"s;

// A fresh directory per test, removed afterwards. Paths are resolved
// because the temp directory itself may sit behind a symbolic link.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // string. An empty TMPDIR counts as not set.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fieldmap-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    // A constructor cannot use the ASSERT macros, which return from the function, and without a
    // directory no test could go on.
    if (made == nullptr) std::abort();
    path_ = std::filesystem::canonical(made).string();
  }
  ~TempDir() {
    // With an error_code, remove_all reports file system errors there and does not throw out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins text only and cleans nothing, so "missing/../gone" keeps its dots for the code under
  // test.
  std::string Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Creates missing parents too and accepts a directory that already exists.
  std::string Mkdir(std::string_view rel) const {
    std::filesystem::create_directories(Sub(rel));
    return Sub(rel);
  }
  std::string Write(std::string_view rel, std::string_view data) const {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. The parent directory has to exist already.
    std::ofstream(Sub(rel), std::ios::binary) << data;
    return Sub(rel);
  }
  std::string Symlink(std::string_view target, std::string_view rel) const {
    // The target is stored as given, so a relative one is taken from the directory of the link and
    // not from the working directory.
    std::filesystem::create_symlink(std::string(target), Sub(rel));
    return Sub(rel);
  }

 private:
  std::string path_;
};

AttachmentLoader Loader(const config::MMSConfig& cfg) { return AttachmentLoader(cfg, base::log::Logger()); }

TEST(NormalizeMIMETypeTest, Aliases) {
  // " .JPEG " needs both the trimming and the lower-casing before the alias matches, and " jpg ;
  // q=1" needs the second trim after the cut. The webp and text entries show that unknown types
  // pass through in lower case.
  const std::pair<std::string, std::string> cases[] = {
      {"jpg", "image/jpeg"},
      {" .JPEG ", "image/jpeg"},
      {"image/jpg", "image/jpeg"},
      {"PNG", "image/png"},
      {".gif", "image/gif"},
      {"image/x-ms-bmp", "image/bmp"},
      {".bmp", "image/bmp"},
      {"text/plain; charset=utf-8", "text/plain"},
      {"Image/WEBP", "image/webp"},
      {" jpg ; q=1", "image/jpeg"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMIMEType(in), want) << in;
}

TEST(MimeToMtypeTest, ContentFirstThenExtension) {
  struct Case {
    std::string type, ext;
    std::optional<std::string_view> want;
  };
  // In the first entry content and extension disagree, and "23" shows that the content wins. "jpg"
  // with ".png" gives "21" because the alias is normalised before the extension is looked at. The
  // webp and text entries reach the extension, also in mixed case.
  const Case cases[] = {
      {"image/png", ".jpg", "23"},
      {"image/jpeg", "", "21"},
      {"jpg", ".png", "21"},
      {"image/gif", ".bmp", "22"},
      {"image/x-ms-bmp", "", "24"},
      {"image/webp", ".JPG", "21"},
      {"image/webp", ".jpeg", "21"},
      {"image/webp", ".webp", std::nullopt},
      {"text/plain", ".Gif", "22"},
      {"text/plain", ".bmp", "24"},
      {"text/plain", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MimeToMtype(c.type, c.ext), c.want) << c.type << " " << c.ext;
}

TEST(PathWithinBaseTest, Table) {
  struct Case {
    std::string path, dir;
    bool want;
  };
  // The "/data/mms2" entry would pass a plain prefix comparison. The last entry shows that "/"
  // contains everything for this function; it is AllowedMMSBaseDirs that keeps "/" out of the
  // list.
  const Case cases[] = {
      {"/data/mms", "/data/mms", true},
      {"/data/mms/a.png", "/data/mms", true},
      {"/data/mms/x/y/a.png", "/data/mms/", true},
      {"/data/mms2/a.png", "/data/mms", false},
      {"/data/a.png", "/data/mms", false},
      {"/data/mms/..a.png", "/data/mms", true},  // a name beginning with dots is inside
      {"/etc/passwd", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithinBase(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(ResolveMMSPathTest, SettingsAndNames) {
  TempDir t;
  std::string base = t.Mkdir("mms");
  t.Mkdir("mms/img");
  std::string png = t.Write("mms/img/a.png", kPNG);
  // Exists on purpose, so that the refusal of "../other.png" comes from its place and not from a
  // missing file.
  t.Write("other.png", kPNG);

  config::MMSConfig with_base;
  // The blanks check that the setting is trimmed in both uses: as the start of relative names and
  // as an allowed directory.
  with_base.file_base_path = " " + base + " ";
  config::MMSConfig no_dirs;
  config::MMSConfig only_allowed;
  // Without file_base_path, absolute names work and relative ones have nothing to start from.
  only_allowed.allowed_base_dirs = {base};

  struct Case {
    std::string name;
    const config::MMSConfig* cfg;
    std::string input;
    std::string want_path;  // empty: an error is wanted
    std::string want_error;
  };
  // The entries also fix the order of checks. The entry without any directory uses an existing
  // file, since a missing one would fail earlier, while being resolved. "../missing.png" shows
  // that: it lies outside as well, but the error is the lstat one.
  const Case cases[] = {
      {"relative under the base", &with_base, " img/a.png ", png, ""},
      {"absolute under the base", &with_base, png, png, ""},
      {"blank name", &with_base, "  ", "", "파일 경로가 비어 있습니다"},
      {"relative without a base", &only_allowed, "img/a.png", "", "상대 경로에는 mms.file_base_path 설정이 필요합니다"},
      {"absolute without any directory", &no_dirs, png, "",
       "mms.allowed_base_dirs 또는 mms.file_base_path 설정이 필요합니다"},
      {"dot-dot out to an existing file", &only_allowed, base + "/../other.png", "",
       "허용된 MMS 디렉터리 밖의 파일입니다: " + t.Sub("other.png")},
      {"dot-dot out to a missing file", &only_allowed, base + "/../missing.png", "",
       "파일 경로 확인 실패: lstat " + t.Sub("missing.png") + ": no such file or directory"},
      {"relative dot-dot out of the base", &with_base, "../other.png", "",
       "허용된 MMS 디렉터리 밖의 파일입니다: " + t.Sub("other.png")},
      {"dot-dot that stays inside", &with_base, "img/../img/./a.png", png, ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = Loader(*c.cfg).ResolveMMSPath(c.input);
    if (c.want_path.empty()) {
      // An ASSERT ends the test here, because the next line reads got.error(), which a successful
      // result does not have.
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_path) << c.name;
    }
  }
}

TEST(ResolveMMSPathTest, SymbolicLinks) {
  TempDir t;
  std::string a = t.Mkdir("a");
  std::string b = t.Mkdir("b");
  std::string outside = t.Mkdir("outside");
  std::string secret = t.Write("outside/secret.png", kPNG);
  std::string in_b = t.Write("b/pic.png", kPNG);
  // The links cover a file link out, a file link into the other allowed directory, a directory
  // link of both kinds, and a relative link out.
  t.Symlink(secret, "a/escape.png");
  t.Symlink(in_b, "a/to_b.png");
  t.Symlink(outside, "a/outdir");
  t.Symlink(b, "a/bdir");
  // Counted from "a", where the link lies, so the target is the same file as `secret`.
  t.Symlink("../outside/secret.png", "a/relative_escape.png");
  std::string link_to_a = t.Symlink(a, "alias_of_a");
  t.Write("a/real.png", kPNG);

  config::MMSConfig cfg;
  // Both directories are allowed, so a link from one into the other is accepted: only the resolved
  // path is compared, not the place of the link.
  cfg.allowed_base_dirs = {a, b};
  AttachmentLoader loader = Loader(cfg);

  struct Case {
    std::string name;
    std::string input;
    std::string want_path;
    std::string want_error;
  };
  // For accepted names want_path is the target of the link: "a/to_b.png" comes back as
  // "b/pic.png". The refusals also name the target and not the link.
  const Case cases[] = {
      {"file link out of the allowed directories", a + "/escape.png", "",
       "허용된 MMS 디렉터리 밖의 파일입니다: " + secret},
      {"relative file link out", a + "/relative_escape.png", "", "허용된 MMS 디렉터리 밖의 파일입니다: " + secret},
      {"directory link out", a + "/outdir/secret.png", "", "허용된 MMS 디렉터리 밖의 파일입니다: " + secret},
      {"file link into another allowed directory", a + "/to_b.png", in_b, ""},
      {"directory link into another allowed directory", a + "/bdir/pic.png", in_b, ""},
      {"name through a link to an allowed directory", link_to_a + "/real.png", a + "/real.png", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = loader.ResolveMMSPath(c.input);
    if (c.want_path.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_path) << c.name;
    }
  }

  // An allowed directory given through a link is resolved before comparing.
  config::MMSConfig via_link;
  // Here the configured directory is the link and the name is the real path; without resolving the
  // directory the two would not match.
  via_link.allowed_base_dirs = {link_to_a};
  base::Result<std::string> got = Loader(via_link).ResolveMMSPath(a + "/real.png");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, a + "/real.png");
}

TEST(AllowedMMSBaseDirsTest, OrderTrimResolveAndRepeats) {
  TempDir t;
  std::string a = t.Mkdir("a");
  std::string link = t.Symlink(a, "link");
  config::MMSConfig cfg;
  t.Symlink("/", "to_root");
  // The first entry is trimmed and cleaned to a, the two blanks are skipped, and the link resolves
  // to a and is a repeat. "missing/../gone" is cleaned to "gone" and kept although it does not
  // exist. The link to the root and "/" itself are dropped.
  cfg.allowed_base_dirs = {" " + a + "/ ", "", "  ", link, t.Sub("missing/../gone"), t.Sub("to_root"), "/"};
  // A repeat of the first entry, so it adds nothing to the expected list.
  cfg.file_base_path = a;
  EXPECT_EQ(Loader(cfg).AllowedMMSBaseDirs(), (std::vector<std::string>{a, t.Sub("gone")}));
}

TEST(ReadFileTest, LimitsAndKinds) {
  TempDir t;
  t.Mkdir("d");
  config::MMSConfig cfg;
  // A small limit keeps the files at the edge short: 64 bytes have to pass and 65 have to fail.
  cfg.max_file_bytes = 64;
  cfg.file_base_path = t.path();
  AttachmentLoader loader = Loader(cfg);

  // kPNG padded with zero bytes to exactly 64, so the type is still found from the start of the
  // file.
  std::string exact = kPNG + std::string(64 - kPNG.size(), '\0');
  std::string over = exact + "x";
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(mkfifo(t.Sub("fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;
    std::string want_mtype;  // empty: an error is wanted
    std::string want_error;
  };
  // The Write and Symlink calls run while the table is built, from top to bottom, so exact.png
  // exists before link.png points at it. The missing file reports "open" and not "lstat", because
  // ReadFile is called without resolving first. For the same reason the final link is refused
  // here, although ResolveMMSFile would have followed it.
  const Case cases[] = {
      {"exactly the limit", t.Write("exact.png", exact), "23", ""},
      {"one byte over", t.Write("over.png", over), "", "파일 크기 초과: 65/64 bytes"},
      {"empty file", t.Write("empty.png", ""), "", "빈 파일은 MMS 첨부로 사용할 수 없습니다"},
      {"directory", t.Sub("d"), "", "디렉터리는 MMS 첨부로 사용할 수 없습니다"},
      {"fifo is not waited on", t.Sub("fifo"), "", "일반 파일이 아니므로 MMS 첨부로 사용할 수 없습니다"},
      {"png named jpg", t.Write("photo.jpg", kPNG), "23", ""},
      {"jpeg named png", t.Write("photo2.png", kJPEG), "21", ""},
      {"gif", t.Write("a.gif", kGIF), "22", ""},
      {"bmp", t.Write("a.bmp", kBMP), "24", ""},
      {"text named jpg", t.Write("text.jpg", "hello"), "", "허용되지 않은 MMS 파일 형식: text/plain"},
      {"missing file", t.Sub("nope.png"), "",
       "파일 열기 실패: open " + t.Sub("nope.png") + ": no such file or directory"},
      {"final symbolic link", t.Symlink(t.Sub("exact.png"), "link.png"), "",
       "파일 열기 실패: open " + t.Sub("link.png") + ": too many levels of symbolic links"},
  };
  // Kept apart because these cases need the second link. If it existed during the first table,
  // "exactly the limit" would fail on its link count.
  const Case linked[] = {
      {"hard link", t.Sub("hard.png"), "", "하드 링크가 여러 개인 파일은 MMS 첨부로 사용할 수 없습니다"},
      {"the original of a hard link", t.Sub("exact.png"), "",
       "하드 링크가 여러 개인 파일은 MMS 첨부로 사용할 수 없습니다"},
  };
  for (const Case& c : cases) {
    // The ResolvedFile is put together by hand, with the temporary directory as the base, and
    // skips ResolveMMSFile.
    base::Result<LoadedFile> got = loader.ReadFile({c.path, t.path()});
    if (c.want_mtype.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->mtype, c.want_mtype) << c.name;
    }
  }
  // A second name for a file (here one inside; it could as well lie
  // anywhere on the same file system).
  ASSERT_EQ(link(t.Sub("exact.png").c_str(), t.Sub("hard.png").c_str()), 0);
  // Both names are refused, as the link count belongs to the file and not to one of its names.
  for (const Case& c : linked) {
    base::Result<LoadedFile> got = loader.ReadFile({c.path, t.path()});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
  }
  // Brings the link count back to one, after which the same file is accepted again.
  ASSERT_EQ(unlink(t.Sub("hard.png").c_str()), 0);
  base::Result<LoadedFile> got = loader.ReadFile({t.Sub("exact.png"), t.path()});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, exact);
  EXPECT_EQ(got->content_type, "image/png");
}

// The file is opened beneath its allowed directory by the resolved name,
// with no link followed: names that changed after resolution, or that lead
// out of the directory, are refused rather than read.
TEST(ReadFileTest, ConfinedToTheAllowedDirectory) {
  TempDir t;
  const std::string inside = t.Mkdir("allowed");
  t.Mkdir("allowed/sub");
  t.Mkdir("outside/sub");
  // Starts with the same bytes as kPNG, so the type check would not be what stops it, and differs
  // afterwards, so its content could not be mistaken for the inside file.
  const std::string secret = "\x89PNG\r\n\x1a\nOUTSIDE"s;
  t.Write("allowed/sub/a.png", kPNG);
  t.Write("outside/sub/a.png", secret);
  t.Write("outside/b.png", secret);
  // Gives a path that looks inside by its text but leads out through a link.
  t.Symlink(t.Sub("outside"), "allowed/out");
  config::MMSConfig cfg;
  cfg.allowed_base_dirs = {inside};
  AttachmentLoader loader = Loader(cfg);

  struct Case {
    std::string name;
    ResolvedFile file;
    std::string want_error;
  };
  // The first path stays inside by name, so the refusal comes from the link met while opening. The
  // other two are outside by name and give the cross-device text.
  const Case cases[] = {
      {"a directory link on the way",
       {inside + "/out/sub/a.png", inside},
       "파일 열기 실패: open " + inside + "/out/sub/a.png: too many levels of symbolic links"},
      {"outside the directory",
       {t.Sub("outside/b.png"), inside},
       "파일 열기 실패: open " + t.Sub("outside/b.png") + ": invalid cross-device link"},
      {"dot-dot",
       {inside + "/../outside/b.png", inside},
       "파일 열기 실패: open " + inside + "/../outside/b.png: invalid cross-device link"},
  };
  for (const Case& c : cases) {
    base::Result<LoadedFile> got = loader.ReadFile(c.file);
    ASSERT_FALSE(got.has_value()) << c.name << " read " << got->data.size() << " bytes";
    EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
  }

  // The race: the name is resolved inside, then its directory is swapped
  // for a link to the outside before the file is opened.
  base::Result<ResolvedFile> resolved = loader.ResolveMMSFile(inside + "/sub/a.png");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_EQ(resolved->path, inside + "/sub/a.png");
  EXPECT_EQ(resolved->base_dir, inside);
  // The real directory is moved aside to free its name. The link then leads to a directory that
  // also has an a.png, so the path still names an existing file and only the refusal of links can
  // stop the read.
  std::filesystem::rename(inside + "/sub", inside + "/sub.old");
  t.Symlink(t.Sub("outside/sub"), "allowed/sub");
  base::Result<LoadedFile> swapped = loader.ReadFile(*resolved);
  ASSERT_FALSE(swapped.has_value()) << "read the outside file";
  // Only the reason is compared, since the beginning of the message is covered by the table above.
  EXPECT_THAT(swapped.error().Message(), HasSubstr("too many levels of symbolic links"));
  // Removes the link itself and leaves the directory it points to alone.
  std::filesystem::remove(inside + "/sub");
  std::filesystem::rename(inside + "/sub.old", inside + "/sub");
  // The same ResolvedFile works again once the directory is back, so the refusal depended on the
  // file system at that moment and not on remembered state.
  base::Result<LoadedFile> back = loader.ReadFile(*resolved);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->data, kPNG);
}

TEST(ReadFileTest, DefaultLimitAndFallback) {
  config::MMSConfig cfg;
  EXPECT_EQ(Loader(cfg).MaxFileBytes(), kDefaultMaxMMSFileBytes);
  EXPECT_EQ(Loader(cfg).MaxFiles(), 3);
  // The settings are added one after the other to show the order: neither gives the default,
  // max_file_size alone gives 100, and max_file_bytes then wins with 50.
  cfg.max_file_size = 100;
  EXPECT_EQ(Loader(cfg).MaxFileBytes(), 100);
  cfg.max_file_bytes = 50;
  EXPECT_EQ(Loader(cfg).MaxFileBytes(), 50);
}

TEST(ReadFileTest, AllowedTypes) {
  TempDir t;
  std::string jpeg = t.Write("a.jpg", kJPEG);
  std::string png = t.Write("b.png", kPNG);
  std::string gif = t.Write("c.gif", kGIF);
  std::string webp_jpg = t.Write("w.jpg", kWEBP);
  std::string webp = t.Write("w.webp", kWEBP);

  config::MMSConfig two;
  // Given as aliases, one with blanks and capitals, to check that the constructor normalises the
  // list before it is compared.
  two.allowed_types = {"jpg", " .PNG "};
  AttachmentLoader only_two = Loader(two);
  EXPECT_TRUE(only_two.ReadFile({jpeg, t.path()}).has_value());
  EXPECT_TRUE(only_two.ReadFile({png, t.path()}).has_value());
  base::Result<LoadedFile> g = only_two.ReadFile({gif, t.path()});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "허용되지 않은 MMS 파일 형식: image/gif");

  config::MMSConfig with_webp;
  with_webp.allowed_types = {"image/jpeg", "image/webp"};
  AttachmentLoader webp_loader = Loader(with_webp);
  // The content is image/webp, which is allowed but has no code, so ".jpg" supplies "21".
  // content_type still reports what was detected.
  base::Result<LoadedFile> w = webp_loader.ReadFile({webp_jpg, t.path()});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->mtype, "21");
  EXPECT_EQ(w->content_type, "image/webp");
  // Same content and same loader, but ".webp" names no code either, so the read fails after the
  // type was already allowed.
  base::Result<LoadedFile> w2 = webp_loader.ReadFile({webp, t.path()});
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(w2.error().Message(), "지원하지 않는 MMS mtype: image/webp");

  // No list at all means the four image types.
  AttachmentLoader defaults = Loader(config::MMSConfig{});
  EXPECT_TRUE(defaults.ReadFile({gif, t.path()}).has_value());
  // With the default list webp is refused at the type check, so the ".jpg" extension never gets a
  // say.
  EXPECT_FALSE(defaults.ReadFile({webp_jpg, t.path()}).has_value());
}

// Holds a row as two parallel lists, where values[i] belongs to columns[i], so that a case can be
// written in one line. std::nullopt as a value stands for NULL.
struct TestRow {
  std::vector<std::string> columns;
  Row::Values values;
  Row row() const { return Row(columns, values); }
};

TEST(ProcessMMSTest, FileReferences) {
  TempDir t;
  std::string dir = t.Mkdir("mms");
  t.Write("mms/one.png", kPNG);
  t.Write("mms/two.jpg", kJPEG);
  t.Write("mms/bad.txt", "not an image");
  config::MMSConfig cfg;
  cfg.file_base_path = dir;

  // Shared with the logger, so that the lines can be read back after the loop.
  auto sink = std::make_shared<base::log::MemorySink>();
  AttachmentLoader loader(cfg, base::log::Logger(sink, base::log::Level::kDebug));

  AttachmentLoader::FileColumns all = {"f1", "f2", "f3", "f4", "f5"};
  // Default-constructed, so none of the five fields is mapped.
  AttachmentLoader::FileColumns none;

  struct Case {
    std::string name;
    AttachmentLoader::FileColumns columns;
    TestRow row;
    std::vector<std::string> want_mtypes;
    std::string want_error;
  };
  // The names x1 to x4 do not exist, so the count error proves that the limit is checked before a
  // file is looked up. In the fourth case the row lists f4 before f2, yet the result follows the
  // field numbers: one.png from f2 gives "23", then two.jpg from f4 gives "21". Columns that are
  // mapped but absent from a row count as blank.
  const Case cases[] = {
      {"no key mapped", none, {{"f1"}, {"one.png"}}, {}, "MMS 첨부 필드 없음: field_map에 file_name1~5 매핑 필요"},
      {"mapped but blank or NULL",
       all,
       {{"f1", "f2"}, {"  ", std::nullopt}},
       {},
       "MMS 첨부 없음: file_name1~5 값이 비어 있습니다"},
      {"more names than the limit, nothing opened",
       all,
       {{"f1", "f2", "f3", "f4"}, {"x1", "x2", "x3", "x4"}},
       {},
       "MMS 첨부 파일 수 초과: 4/3"},
      {"second and fourth in order", all, {{"f4", "f2"}, {" two.jpg ", "one.png"}}, {"23", "21"}, ""},
      {"one bad file fails the row",
       all,
       {{"f1", "f2"}, {"one.png", "bad.txt"}},
       {},
       "MMS 첨부 실패: file_name2(f2): 허용되지 않은 MMS 파일 형식: text/plain"},
      {"missing file",
       all,
       {{"f3"}, {"gone.png"}},
       {},
       "MMS 첨부 실패: file_name3(f3): 파일 경로 확인 실패: lstat " + dir + "/gone.png: no such file or directory"},
  };
  for (const Case& c : cases) {
    kvel::v1::CanonicalMessage msg;
    // A marker entry: it has to survive a failure, and on success it has to be gone, because the
    // media list is replaced and not added to.
    msg.add_media()->set_mtype("keep");
    base::Status st = loader.ProcessMMS(c.row.row(), c.columns, &msg);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
      ASSERT_EQ(msg.media_size(), 1) << c.name;  // nothing half-done
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    ASSERT_EQ(msg.media_size(), static_cast<int>(c.want_mtypes.size())) << c.name;
    for (int i = 0; i < msg.media_size(); ++i) {
      EXPECT_EQ(msg.media(i).mtype(), c.want_mtypes[i]) << c.name;
      EXPECT_EQ(msg.media(i).encoding(), 2) << c.name;
    }
  }
  // Two lines come from the fourth case, which runs before the bad-file case, so lines[0] and
  // lines[1] belong to it. The cases that fail before a file is read log nothing.
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);  // "one bad file" logged its first file
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"MMS 파일 첨부 준비\""));
  // The index is the field number, 2 for f2, and not the position among the attachments.
  EXPECT_THAT(lines[0], HasSubstr("\"fileIndex\":2"));
  EXPECT_THAT(lines[0], HasSubstr("\"contentType\":\"image/png\",\"mtype\":\"23\""));
  EXPECT_THAT(lines[1], HasSubstr("\"fileIndex\":4"));
  EXPECT_THAT(lines[1], HasSubstr("\"path\":\"" + dir + "/two.jpg\""));
}

TEST(ProcessMMSTest, AttachmentBytes) {
  TempDir t;
  std::string dir = t.Mkdir("mms");
  t.Write("mms/one.png", kPNG);
  config::MMSConfig cfg;
  // Only allowed_base_dirs is set, so the row has to carry an absolute path.
  cfg.allowed_base_dirs = {dir};
  AttachmentLoader loader = Loader(cfg);
  TestRow row{{"f"}, {dir + "/one.png"}};
  kvel::v1::CanonicalMessage msg;
  // {"f"} fills the first of the five columns and leaves the other four unmapped.
  ASSERT_TRUE(loader.ProcessMMS(row.row(), {"f"}, &msg).has_value());
  ASSERT_EQ(msg.media_size(), 1);
  // Compares the full content, NUL bytes included, so a copy cut off at the first NUL would fail.
  EXPECT_EQ(msg.media(0).data(), kPNG);
}

}  // namespace mms_test
}  // namespace
}  // namespace agentx::fieldmap
