/*
 * Checks how a validator cleans and judges messages: the exact error text, the normalized fields,
 * the estimated EUC-KR length and the duplicate window. The table test runs Normalize and then
 * Validate on each message, while the duplicate tests pass numbers that are already plain digits
 * straight to Validate. Those tests record sent messages with RegisterSent and, where time
 * matters, move a manual clock instead of sleeping. Error texts are compared whole, so a change of
 * wording, limit or unit in the validator shows up here.
 */
#include "agentx/validator/validator.h"

#include <string>

#include <gtest/gtest.h>

namespace agentx::validator {
namespace {

using kvel::v1::CanonicalMessage;
using std::chrono::seconds;

// Turns on every switch but leaves the limits alone, so tests built on it run with 90, 2000 and
// 4000 bytes for SMS, LMS and MMS and a window of 3600 seconds unless they set their own.
config::ValidationConfig AllOn() {
  config::ValidationConfig cfg;
  cfg.enabled = true;
  cfg.phone_check = true;
  cfg.callback_check = true;
  cfg.duplicate_check = true;
  cfg.trim = true;
  cfg.cr_remove = true;
  return cfg;
}

// The type defaults to SMS, so a case that names no type is held to the 90-byte limit.
CanonicalMessage Msg(std::string phone, std::string callback, std::string text,
                     kvel::v1::MsgType type = kvel::v1::SMS) {
  CanonicalMessage m;
  m.set_phone(std::move(phone));
  m.set_callback(std::move(callback));
  m.set_message(std::move(text));
  m.set_msg_type(type);
  return m;
}

// Counts copies, not bytes: 45 copies of a Hangul syllable are 135 bytes of UTF-8 but 90 estimated
// EUC-KR bytes. Zero or a negative count gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A manual clock for the duplicate window.
struct FakeClock {
  // Starts well past the clock's epoch, so a time one window earlier is still a positive value.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Validator::Clock Fn() {
    // The returned function reads this object at each call, so a test moves time by changing now.
    // The FakeClock must therefore stay in place and outlive the validator; the tests declare it
    // first so that it is destroyed last.
    return [this] { return now; };
  }
};

TEST(ValidatorTest, NormalizeThenValidate) {
  struct Case {
    std::string name;
    CanonicalMessage msg;
    std::string want;  // error text, empty when the message passes
  };
  // Limits are tested in pairs around the edge: 45 Hangul syllables count 90 bytes and pass, 46
  // count 92 and fail. The country code case keeps the digits 82 and 1012345678, which makes 12,
  // one more than the 11 allowed.
  const Case cases[] = {
      {"hyphens removed", Msg("010-1234-5678", "02-123-4567", "hi"), ""},
      {"country code keeps 12 digits", Msg("+82 10 1234 5678", "0212345678", "hi"),
       "[phone:INVALID_LENGTH] 수신번호 길이 오류: 12자 (10~11자 필요)"},
      {"letters only phone", Msg("abc", "0212345678", "hi"), "[phone:EMPTY] 수신번호가 비어있음"},
      {"nine digits", Msg("010123456", "0212345678", "hi"),
       "[phone:INVALID_LENGTH] 수신번호 길이 오류: 9자 (10~11자 필요)"},
      {"empty callback", Msg("01012345678", " - ", "hi"), "[callback:EMPTY] 발신번호가 비어있음"},
      {"one-digit callback", Msg("01012345678", "7", "hi"), "[callback:INVALID_FORMAT] 발신번호에 유효한 숫자 없음"},
      {"two-digit callback", Msg("01012345678", "77", "hi"), ""},
      {"blank text", Msg("01012345678", "77", " \r\n "), "[message:EMPTY] 메시지 내용이 비어있음"},
      {"45 Hangul in SMS", Msg("01012345678", "77", Repeat("가", 45)), ""},
      {"46 Hangul in SMS", Msg("01012345678", "77", Repeat("가", 46)),
       "[message:TOO_LONG] SMS 메시지 길이 초과: 92/90 bytes (EUC-KR 추정)"},
      {"2000 ASCII in LMS", Msg("01012345678", "77", std::string(2000, 'a'), kvel::v1::LMS), ""},
      {"2001 ASCII in LMS", Msg("01012345678", "77", std::string(2001, 'a'), kvel::v1::LMS),
       "[message:TOO_LONG] LMS 메시지 길이 초과: 2001/2000 bytes (EUC-KR 추정)"},
      {"MMS limit", Msg("01012345678", "77", std::string(4001, 'a'), kvel::v1::MMS),
       "[message:TOO_LONG] MMS 메시지 길이 초과: 4001/4000 bytes (EUC-KR 추정)"},
      {"Kakao has no length limit", Msg("01012345678", "77", std::string(10000, 'a'), kvel::v1::KAKAO_ALIM), ""},
      {"Kakao text still required", Msg("01012345678", "77", "", kvel::v1::KAKAO_ALIM),
       "[message:EMPTY] 메시지 내용이 비어있음"},
  };
  Validator v(base::log::Logger(), AllOn());
  // Each case is copied because Normalize writes into the message and the table is const.
  for (Case c : cases) {
    v.Normalize(&c.msg);
    std::optional<ValidationError> err = v.Validate(c.msg);
    // An empty string stands for "no error", so a case that should pass also fails here if any
    // error comes back, and the message shows which text it was.
    EXPECT_EQ(err ? err->Text() : "", c.want) << c.name;
  }
}

TEST(ValidatorTest, NormalizeDetails) {
  Validator v(base::log::Logger(), AllOn());
  // Carriage returns go wherever they stand, not just before a line feed, and the line feed itself
  // stays. Spaces are trimmed at the outer ends only.
  CanonicalMessage m = Msg(" 010 1234 5678 ", "(02) 123", " line1\r\nline2\r ");
  m.set_title(" ti\rtle ");
  v.Normalize(&m);
  EXPECT_EQ(m.message(), "line1\nline2");
  EXPECT_EQ(m.title(), "title");
  EXPECT_EQ(m.phone(), "01012345678");
  EXPECT_EQ(m.callback(), "02123");

  // Without trim and cr_remove only the numbers change.
  config::ValidationConfig cfg = AllOn();
  cfg.trim = false;
  cfg.cr_remove = false;
  Validator plain(base::log::Logger(), cfg);
  // Numbers are reduced to their digits whatever the two text switches say: "x9y9" becomes "99"
  // while the text keeps its leading space and its CR LF.
  CanonicalMessage p = Msg(" 010-1 ", "x9y9", " a\r\n");
  plain.Normalize(&p);
  EXPECT_EQ(p.message(), " a\r\n");
  EXPECT_EQ(p.phone(), "0101");
  EXPECT_EQ(p.callback(), "99");

  // Disabled: nothing changes and nothing fails.
  Validator off(base::log::Logger(), config::ValidationConfig{});
  // With the checks on, this phone would be stripped to nothing and reported as empty. A default
  // config has enabled off, so both the letters and the empty text are left alone.
  CanonicalMessage o = Msg("abc", "", "");
  off.Normalize(&o);
  EXPECT_EQ(o.phone(), "abc");
  EXPECT_FALSE(off.Validate(o).has_value());
}

TEST(ValidatorTest, ChecksSwitchedOff) {
  config::ValidationConfig cfg;
  // Only the main switch is set. The number checks keep their defaults, under which empty numbers
  // pass.
  cfg.enabled = true;
  Validator v(base::log::Logger(), cfg);
  EXPECT_FALSE(v.Validate(Msg("", "", "hi")).has_value());
  // The text is required even though no single check was switched on. value() throws when there is
  // no error, which fails the test as well.
  EXPECT_EQ(v.Validate(Msg("", "", "")).value().Text(), "[message:EMPTY] 메시지 내용이 비어있음");
}

TEST(ValidatorTest, EstimateEUCKRBytes) {
  EXPECT_EQ(EstimateEUCKRBytes(""), 0);
  EXPECT_EQ(EstimateEUCKRBytes("abc\n"), 4);
  // Six bytes of UTF-8 but two characters, at two bytes each.
  EXPECT_EQ(EstimateEUCKRBytes("한글"), 4);
  EXPECT_EQ(EstimateEUCKRBytes("é"), 2);
  // The cost is two for a character outside ASCII, however long its UTF-8 form is: four bytes
  // here, two in the line above.
  EXPECT_EQ(EstimateEUCKRBytes("😀"), 2);
  EXPECT_EQ(EstimateEUCKRBytes("\xff\xfe"), 4);  // each invalid byte counts two
  EXPECT_EQ(EstimateEUCKRBytes("\xea\xb0"), 4);  // truncated sequence: two invalid bytes
  // The three bytes after the letter form one complete Hangul syllable, so the sum is 1 + 2.
  // Without the last byte they would count as invalid bytes, two each.
  EXPECT_EQ(EstimateEUCKRBytes("a\xea\xb0\x80"), 3);
}

TEST(ValidatorTest, DuplicateWindow) {
  FakeClock clock;
  config::ValidationConfig cfg = AllOn();
  // The window length also appears in the error text, which is why the expected string below says
  // 60.
  cfg.duplicate_window = 60;
  Validator v(base::log::Logger(), cfg, clock.Fn());
  const CanonicalMessage m = Msg("01012345678", "0212345678", "hello");
  const std::string dup = "[message:DUPLICATE] 중복 메시지 (동일 번호+내용, 60초 이내)";

  EXPECT_FALSE(v.Validate(m).has_value());
  v.RegisterSent(m.phone(), m.message());
  clock.now += seconds(10);
  EXPECT_EQ(v.Validate(m).value().Text(), dup);
  // Number and text must both match: changing either one gives a message that is not a duplicate.
  EXPECT_FALSE(v.Validate(Msg("01099999999", "0212345678", "hello")).has_value());
  EXPECT_FALSE(v.Validate(Msg("01012345678", "0212345678", "hello!")).has_value());

  // Another profile has its own list.
  Validator other(base::log::Logger(), cfg, clock.Fn());
  EXPECT_FALSE(other.Validate(m).has_value());

  // A registration inside the window keeps the first time.
  v.RegisterSent(m.phone(), m.message());
  // The clock goes from 10 to 60 seconds. Had the second registration at 10 restarted the window,
  // it would run until 70 and this message would still be refused. An age equal to the window
  // already counts as outside it.
  clock.now += seconds(50);  // exactly the window since the first registration
  EXPECT_FALSE(v.Validate(m).has_value());

  // Once the window has passed, sending again starts a new window.
  clock.now += seconds(5);
  v.RegisterSent(m.phone(), m.message());
  // Registered again at 65, the message is 30 seconds old here and refused, then 61 seconds old
  // after the next step and accepted.
  clock.now += seconds(30);
  EXPECT_EQ(v.Validate(m).value().Text(), dup);
  clock.now += seconds(31);
  EXPECT_FALSE(v.Validate(m).has_value());
}

TEST(ValidatorTest, DuplicateEviction) {
  FakeClock clock;
  config::ValidationConfig cfg = AllOn();
  // Room for two entries, so the third registration pushes out the first although the clock has
  // not moved and its window is still open.
  cfg.duplicate_max_buf = 2;
  Validator v(base::log::Logger(), cfg, clock.Fn());
  const CanonicalMessage a = Msg("01000000001", "02", "x");
  const CanonicalMessage b = Msg("01000000002", "02", "x");
  const CanonicalMessage c = Msg("01000000003", "02", "x");
  v.RegisterSent(a.phone(), a.message());
  v.RegisterSent(b.phone(), b.message());
  v.RegisterSent(c.phone(), c.message());
  EXPECT_FALSE(v.Validate(a).has_value());
  EXPECT_TRUE(v.Validate(b).has_value());
  EXPECT_TRUE(v.Validate(c).has_value());

  // A renewed entry moves to the young end and is not the next one evicted.
  clock.now += seconds(3601);
  // The entries are now older than the 3600-second window, so this renews b rather than keeping
  // its first time. That leaves c as the oldest; if b kept its old place, the next registration
  // would evict b instead.
  v.RegisterSent(b.phone(), b.message());
  v.RegisterSent(a.phone(), a.message());  // evicts c, the oldest
  EXPECT_TRUE(v.Validate(a).has_value());
  EXPECT_TRUE(v.Validate(b).has_value());
  EXPECT_FALSE(v.Validate(c).has_value());
}

TEST(ValidatorTest, DuplicateCheckOffKeepsNothing) {
  config::ValidationConfig cfg = AllOn();
  cfg.duplicate_check = false;
  Validator v(base::log::Logger(), cfg);
  const CanonicalMessage m = Msg("01012345678", "02", "x");
  v.RegisterSent(m.phone(), m.message());
  EXPECT_FALSE(v.Validate(m).has_value());

  // The key is number "|" text: moving the separator makes another key.
  Validator on(base::log::Logger(), AllOn());
  // The keys compared are "0101234567|8|x" and "01012345678|x": the same digits, but split at
  // another place.
  on.RegisterSent("0101234567", "8|x");
  EXPECT_FALSE(on.Validate(Msg("01012345678", "02", "x")).has_value());
}

TEST(ValidatorTest, ErrorValue) {
  ValidationError e{"phone", "EMPTY", "수신번호가 비어있음"};
  base::Error err = e.ToError();
  EXPECT_EQ(err.Message(), "[phone:EMPTY] 수신번호가 비어있음");
  // The typed value survives both ToError and a further wrap, so a caller can branch on the code
  // instead of parsing the text.
  const ValidationError* back = base::As<ValidationError>(base::Wrap(err, "row 1"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->code, "EMPTY");
}

TEST(ValidatorTest, LimitsDefaultedWhenZero) {
  config::ValidationConfig cfg;
  cfg.enabled = true;
  cfg.max_sms_bytes = 0;
  cfg.max_lms_bytes = -5;
  Validator v(base::log::Logger(), cfg);
  // Config() returns the settings in force, not those passed in: 0 and -5 both fall back to the
  // default, and the fields never set here show theirs.
  EXPECT_EQ(v.Config().max_sms_bytes, 90);
  EXPECT_EQ(v.Config().max_lms_bytes, 2000);
  EXPECT_EQ(v.Config().max_mms_text_bytes, 4000);
  EXPECT_EQ(v.Config().duplicate_window, 3600);
  EXPECT_EQ(v.Config().duplicate_max_buf, 1000);
}

}  // namespace
}  // namespace agentx::validator
