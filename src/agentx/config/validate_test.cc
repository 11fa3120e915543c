/*
 * Checks Config::Validate by taking a known good configuration, changing it and comparing the
 * exact error text, so both the checks and their order are pinned. One ordered rule table drives
 * the precedence test and also lends its messages to other tests by index. Most remaining tests
 * are tables of small changes run through a shared helper, which builds a fresh configuration per
 * case, so cases don't affect each other. The last tests parse YAML with several source profiles,
 * where an error carries the profile's label in front of the usual message.
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"

namespace agentx::config {
namespace {
namespace validate_test {

using namespace std::chrono_literals;
using testing::Parse;
using testing::ValidConfig;

using Mutator = std::function<void(Config&)>;

// Shared by the rule table, the where_extra cases and the profile check, so a change of wording is
// made once. The text names the kind of problem without quoting the condition.
const std::string kUnbalanced =
    "where_extra 괄호 짝이 맞지 않음: 문자열, 따옴표 이름, 주석 밖의 ( 와 ) 는 짝을 이뤄야 함";
const std::string kUnterminated = "where_extra에 닫히지 않은 따옴표나 주석이 있음";

// A change and the message it must produce. The position of a Rule in the table is its precedence,
// so the order of entries is part of what is tested.
struct Rule {
  Mutator breaks;
  std::string message;
};

// Every rule in its order, each with a change that breaks only that rule.
// A change may override an earlier rule's change to the same key, so they
// are applied from the last to the first.
std::vector<Rule> OrderedRules() {
  // The index in this list matters: CommonRuleVariants reads entries 6 and 7 for the source and
  // gateway TLS messages. An entry inserted above them shifts those indexes, and they must be
  // updated with it.
  return {
      {[](Config& c) { c.agent_id = ""; }, "agent_id 필수"},
      {[](Config& c) { c.gateway.host = ""; }, "gateway.host 필수"},
      {[](Config& c) {
         // The switch has to be on, since a blank url is accepted while control is off. Space plus
         // tab shows that a url of whitespace alone counts as missing.
         c.control.enabled = true;
         c.control.base_url = " \t";
       },
       "control.enabled=true일 때 control.base_url 필수"},
      {[](Config& c) { c.source.db_type = ""; }, "source.db_type 필수"},
      {[](Config& c) { c.source.host = ""; }, "source.host 필수"},
      {[](Config& c) { c.source.database = ""; }, "source.database 필수"},
      {[](Config& c) { c.source.tls_skip_verify = true; },
       "source.use_tls가 false인데 TLS 옵션(tls_ca_file/tls_skip_verify/tls_server_name)이 설정되어 있습니다. 이대로는 "
       "평문으로 접속됩니다"},
      {[](Config& c) { c.gateway.tls_key_file = "client.key"; },
       "gateway.use_tls가 false인데 TLS 옵션(tls_ca_file/tls_cert_file/tls_key_file/tls_server_name)이 설정되어 "
       "있습니다. 이대로는 평문으로 접속됩니다"},
      {[](Config& c) { c.table = ""; }, "table 필수"},
      {[](Config& c) { c.where_extra = "x = 1) OR (1 = 1"; }, kUnbalanced},
      {[](Config& c) { c.field_map.clear(); }, "field_map 필수"},
      {[](Config& c) { c.field_map.erase("phone"); }, "field_map에 필수 필드 누락: phone"},
      {[](Config& c) { c.status_values.pending = ""; }, "status_values.pending 필수"},
      {[](Config& c) { c.static_msg_type = "fax"; }, "static_msg_type 지원하지 않음: fax"},
      {[](Config& c) {
         // Leaves a Kakao type as the sole mapped type with no sender key source, which triggers
         // the sender rule. The earlier "fax" change is not applied when this rule is the first
         // broken one, so msg_type_values is what gets examined.
         c.msg_type_values = {{"kakao_alim", "K"}};
       },
       "카카오/브랜드메시지 사용 시 field_map.kakao_sender_key 또는 kakao_payload_map.sender_key 필수"},
      {[](Config& c) { c.send_concurrency = 0; }, "send_concurrency는 1 이상이어야 함"},
      {[](Config& c) { c.report_concurrency = 129; }, "report_concurrency는 128 이하여야 함"},
      {[](Config& c) { c.source.max_open_conns = -1; }, "source.max_open_conns는 0 이상이어야 함"},
      {[](Config& c) { c.source.max_idle_conns = -1; }, "source.max_idle_conns는 0 이상이어야 함"},
      {[](Config& c) { c.source.max_open_conns = 129; }, "source.max_open_conns는 mysql에서 128 이하여야 함"},
      {[](Config& c) { c.source.max_idle_conns = 129; }, "source.max_idle_conns는 mysql에서 128 이하여야 함"},
      {[](Config& c) {
         // Both numbers stay under the mysql cap of 128, so just the relation between them is
         // wrong: 11 idle against 10 open. When the cap rules above are also broken, their 129 is
         // written later and replaces these values.
         c.source.max_open_conns = 10;
         c.source.max_idle_conns = 11;
       },
       "source.max_idle_conns는 max_open_conns 이하여야 함"},
      {[](Config& c) { c.state_policy.mode = "journal"; }, "state_policy.mode 지원하지 않음: journal"},
      {[](Config& c) {
         // The mode is set explicitly because equal done and failed values are refused in this
         // mode but accepted under final_result_only.
         c.state_policy.mode = "transition_column";
         c.status_values.failed = c.status_values.done;
       },
       "transition_column에서 status_values.done과 failed가 같으면 field_map.result_code 필수"},
      {[](Config& c) {
         // This mode needs a journal path. When an earlier mode rule is also broken, its change
         // runs afterwards and overwrites the mode, for example with "journal", so the unsupported
         // mode is what gets reported.
         c.state_policy.mode = "final_result_only";
         c.state_policy.journal_path = "";
       },
       "state_policy.journal_path 필수"},
      {[](Config& c) { c.result_policy.failure_code_source = "gateway"; },
       "result_policy.failure_code_source 지원하지 않음: gateway"},
      {[](Config& c) { c.reconnect.multiplier = 0.5; }, "reconnect.multiplier는 1.0 이상이어야 함"},
      {[](Config& c) { c.reconnect.jitter_factor = 1.01; }, "reconnect.jitter_factor는 0.0~1.0 범위여야 함"},
      {[](Config& c) {
         // A valid url is needed here, or the base_url rule would fire before the channel is
         // looked at. When the base_url rule is broken as well, its change runs later and blanks
         // the url again.
         c.control.enabled = true;
         c.control.base_url = "https://control.example.test";
         c.control.channel = "beta";
       },
       "control.channel 지원하지 않음: beta"},
      {[](Config& c) {
         c.history.enabled = true;
         c.history.table_pattern = "";
       },
       "history.enabled=true일 때 history.table_pattern 필수"},
      {[](Config& c) {
         // Erasing the key matters, not just blanking it: RangeRules shows that a kakao_failover
         // entry with an empty column is accepted.
         c.kakao_failover.enabled = true;
         c.field_map.erase("kakao_failover");
       },
       "kakao_failover.enabled=true일 때 field_map에 kakao_failover 매핑 필수"},
      {[](Config& c) { c.mms.on_error = "skip"; }, "mms.on_error는 fail만 지원합니다"},
      {[](Config& c) { c.table = "msgs; DROP TABLE msgs"; },
       "table는 SQL 이름이어야 함 (영문자, 숫자, _ 또는 따옴표로 감싼 이름, schema.name 형식 가능): "
       "\"msgs; DROP TABLE msgs\""},
      {[](Config& c) { c.field_map["title"] = "subject FROM x --"; },
       "field_map.title는 SQL 이름이어야 함 (영문자, 숫자, _ 또는 따옴표로 감싼 이름, schema.name 형식 가능): "
       "\"subject FROM x --\""},
      {[](Config& c) {
         // The ${YYYYMM} placeholder is not the problem, as "msg_${YYYYMM}" is accepted in
         // RangeRules. The trailing " SELECT" is what stops this from being a name.
         c.history.enabled = true;
         c.history.table_pattern = "hist_${YYYYMM} SELECT";
       },
       "history.table_pattern는 SQL 이름이어야 함 (영문자, 숫자, _ 또는 따옴표로 감싼 이름, schema.name 형식 가능): "
       "\"hist_${YYYYMM} SELECT\""},
      {[](Config& c) {
         // The mapping is filled in so that the missing mapping rule passes and the check reaches
         // resend_table, whose parentheses are refused.
         c.kakao_failover.enabled = true;
         c.field_map["kakao_failover"] = "fo";
         c.kakao_failover.resend_table = "resend(a)";
       },
       "kakao_failover.resend_table는 SQL 이름이어야 함 (영문자, 숫자, _ 또는 따옴표로 감싼 이름, schema.name 형식 "
       "가능): \"resend(a)\""},
      {[](Config& c) {
         // The first directory is acceptable, so the error shows that later entries are checked
         // too. " /./ " has to be trimmed and normalised to be recognised as the root.
         c.mms.allowed_base_dirs = {"/data/mms", " /./ "};
       },
       "mms.allowed_base_dirs에 루트 디렉터리(/)는 사용할 수 없습니다"},
      {[](Config& c) { c.mms.file_base_path = "//"; }, "mms.file_base_path에 루트 디렉터리(/)는 사용할 수 없습니다"},
  };
}

// The other tests build on this fixture. If it fails, failures elsewhere may say nothing about the
// rule they name.
TEST(ValidateTest, BaseFixtureIsValid) {
  const Config c = ValidConfig();
  // gtest evaluates the streamed text only when the expectation fails, so error() is not read from
  // a successful result.
  EXPECT_TRUE(c.Validate()) << c.Validate().error().Message();
}

// With rules k..n all broken, rule k is the one reported.
TEST(ValidateTest, FirstFailingRuleInOrderIsReported) {
  const std::vector<Rule> rules = OrderedRules();
  // Each round starts from a fresh valid configuration, since the changes of one round would
  // otherwise stay in the next.
  for (size_t k = 0; k < rules.size(); ++k) {
    Config c = ValidConfig();
    // Walks from the last rule down to k inclusive, so the change for rule k is written last and
    // wins over later rules that touch the same key. For k = 19, the open/idle pair 10/11 is set
    // first, then idle becomes 129, then open becomes 129, and the open cap must be reported. The
    // test happens before the decrement takes effect, so the unsigned index also ends correctly at
    // k = 0.
    for (size_t j = rules.size(); j-- > k;) rules[j].breaks(c);
    // Kept to detect a Validate that edits the field map while checking, for instance by trimming
    // columns or adding defaults. Just field_map is compared.
    const Config before = c;
    auto st = c.Validate();
    ASSERT_FALSE(st) << "rule " << k << " " << rules[k].message;
    EXPECT_EQ(st.error().Message(), rules[k].message) << "rule " << k;
    EXPECT_EQ(c.field_map, before.field_map) << "Validate must not change the configuration";
  }
}

// One variation on the valid fixture. The name appears in failure output, so it should identify
// the case within its table.
struct Case {
  const char* name;
  Mutator change;
  std::string want;  // empty: valid
};

// Applies each change to a new valid configuration and checks the result. It returns void because
// gtest's ASSERT macros return from the enclosing function.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& tc : cases) {
    Config c = ValidConfig();
    tc.change(c);
    auto st = c.Validate();
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << (st ? "" : st.error().Message());
    } else {
      // Stops before error() is read from a successful result. The return leaves this helper, so
      // the remaining cases of the table are not run after such a failure, while a wrong message
      // merely records a failure and goes on.
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(ValidateTest, CommonRuleVariants) {
  RunCases({
      {"control off ignores a blank url", [](Config& c) { c.control.base_url = ""; }, ""},
      {"source tls ca without tls", [](Config& c) { c.source.tls_ca_file = "ca.pem"; }, OrderedRules()[6].message},
      {"source server name without tls", [](Config& c) { c.source.tls_server_name = "db"; }, OrderedRules()[6].message},
      {"source tls options with tls",
       [](Config& c) {
         // The same kinds of option that are refused without TLS are accepted once use_tls is on,
         // so the rule concerns the combination and not the options.
         c.source.use_tls = true;
         c.source.tls_ca_file = "ca.pem";
         c.source.tls_skip_verify = true;
       },
       ""},
      {"gateway ca without tls", [](Config& c) { c.gateway.tls_ca_file = "ca.pem"; }, OrderedRules()[7].message},
      {"gateway cert without tls", [](Config& c) { c.gateway.tls_cert_file = "c.pem"; }, OrderedRules()[7].message},
      {"gateway name without tls", [](Config& c) { c.gateway.tls_server_name = "gw"; }, OrderedRules()[7].message},
      {"gateway options with tls",
       [](Config& c) {
         c.gateway.use_tls = true;
         c.gateway.tls_ca_file = "ca.pem";
       },
       ""},
      // Only rule 3 trims: a blank agent id passes rule 1.
      {"blank agent id", [](Config& c) { c.agent_id = " "; }, ""},
  });
}

TEST(ValidateTest, FieldMapAndStatusValues) {
  std::vector<Case> cases;
  // The lambdas run later, inside RunCases, so they capture key by value. The pointer stays valid
  // because it refers to a string literal.
  for (const char* key : {"phone", "callback", "message", "seq", "status", "msg_type"}) {
    cases.push_back(
        {key, [key](Config& c) { c.field_map.erase(key); }, std::string("field_map에 필수 필드 누락: ") + key});
  }
  // The required field check looks for the key, not for a column name, so an entry mapped to an
  // empty string counts as present.
  cases.push_back({"empty column passes", [](Config& c) { c.field_map["phone"] = ""; }, ""});
  cases.push_back({"static type replaces msg_type",
                   [](Config& c) {
                     c.field_map.erase("msg_type");
                     c.static_msg_type = "sms";
                   },
                   ""});
  // A static type made of blanks is treated as unset, so msg_type is still required.
  cases.push_back({"blank static type does not",
                   [](Config& c) {
                     c.field_map.erase("msg_type");
                     c.static_msg_type = "  ";
                   },
                   "field_map에 필수 필드 누락: msg_type"});
  // Both fields are missing and status is erased first, yet phone must be reported: the order
  // comes from the check, not from the change.
  cases.push_back({"order phone before status",
                   [](Config& c) {
                     c.field_map.erase("status");
                     c.field_map.erase("phone");
                   },
                   "field_map에 필수 필드 누락: phone"});
  for (const char* s : {"pending", "claimed", "sent", "done", "failed"}) {
    cases.push_back({s,
                     [s](Config& c) {
                       StatusValues& v = c.status_values;
                       // Pairs each member with its name so that one lambda can blank whichever
                       // value s selects. The two arrays must stay in the same order.
                       std::string* f[] = {&v.pending, &v.claimed, &v.sent, &v.done, &v.failed};
                       const char* n[] = {"pending", "claimed", "sent", "done", "failed"};
                       for (int i = 0; i < 5; ++i) {
                         // Building a std::string makes this a comparison of contents. Comparing
                         // the two char pointers directly would compare addresses.
                         if (std::string(n[i]) == s) *f[i] = "";
                       }
                     },
                     std::string("status_values.") + s + " 필수"});
  }
  RunCases(cases);
}

// Types are compared in a normalised form: " LMS " and "Kakao-Friend" are accepted despite blanks,
// capitals and a hyphen. Messages keep the text as configured, which is why the expected error for
// " Fax-Type" has two spaces after the colon.
TEST(ValidateTest, MsgTypeRules) {
  RunCases({
      {"static normalised", [](Config& c) { c.static_msg_type = " LMS "; }, ""},
      {"static ignores msg_type_values",
       [](Config& c) {
         // With a usable static type the value map is not examined, so its unsupported "fax" key
         // causes no error.
         c.static_msg_type = "mms";
         c.msg_type_values = {{"fax", "F"}};
       },
       ""},
      {"static unsupported, as written", [](Config& c) { c.static_msg_type = " Fax-Type"; },
       "static_msg_type 지원하지 않음:  Fax-Type"},
      {"no values", [](Config& c) { c.msg_type_values.clear(); },
       "msg_type_values 필수: static_msg_type이 없으면 고객사 msg_type 값을 표준 타입으로 명시해야 함"},
      {"unsupported key",
       [](Config& c) {
         c.msg_type_values = {{"Fax", "F"}};
       },
       "msg_type_values.Fax 지원하지 않음"},
      {"blank value",
       [](Config& c) {
         c.msg_type_values = {{"SMS", " "}};
       },
       "msg_type_values.SMS 값 필수"},
      {"shared value",
       [](Config& c) {
         // Customer values are compared after trimming and without regard to case: " s" and "S"
         // both become "S", the form quoted in the message. One database value would otherwise
         // stand for two message types.
         c.msg_type_values = {{"lms", " s"}, {"sms", "S"}};
       },
       "msg_type_values.lms와 msg_type_values.sms가 같은 고객사 값 \"S\"을 사용합니다"},
      {"same standard key may share",
       [](Config& c) {
         // The two keys differ as text but normalise to the same standard type, so sharing a value
         // is not ambiguous.
         c.msg_type_values = {{"SMS", "S"}, {"sms", " s "}};
       },
       ""},
      {"keys normalised",
       [](Config& c) {
         c.msg_type_values = {{"Kakao-Friend", "F"}, {"LMS", "L"}};
         c.field_map["kakao_sender_key"] = "sk";
       },
       ""},
  });
}

// A sender key and, for some types, a template can each come from field_map or from
// kakao_payload_map. The sender is checked first, so a configuration lacking both reports the
// sender.
TEST(ValidateTest, KakaoFieldRules) {
  const std::string sender =
      "카카오/브랜드메시지 사용 시 field_map.kakao_sender_key 또는 kakao_payload_map.sender_key 필수";
  const std::string tmpl =
      "알림톡/브랜드메시지 기본형 사용 시 field_map.kakao_template 또는 kakao_payload_map.template_code 필수";
  // Selects the type through static_msg_type, written with capitals and a hyphen, so these cases
  // also depend on type normalisation.
  auto alim = [](Config& c) { c.static_msg_type = "Kakao-Alim"; };
  RunCases({
      {"alim needs sender first", alim, sender},
      {"alim with sender needs template",
       [&](Config& c) {
         alim(c);
         c.field_map["kakao_sender_key"] = "sk";
       },
       tmpl},
      {"blank sender column does not count",
       [&](Config& c) {
         alim(c);
         // Here a blank column does not satisfy the rule, unlike the plain presence check for
         // required fields. The template is supplied, so the sender alone is at fault.
         c.field_map["kakao_sender_key"] = " ";
         c.field_map["kakao_template"] = "tpl";
       },
       sender},
      {"both columns",
       [&](Config& c) {
         alim(c);
         c.field_map["kakao_sender_key"] = "sk";
         c.field_map["kakao_template"] = "tpl";
       },
       ""},
      {"whole payload column",
       [&](Config& c) {
         // One column holding the whole payload stands in for both the sender and the template
         // mapping.
         alim(c);
         c.field_map["kakao_payload"] = "payload_json";
       },
       ""},
      {"payload map aliases",
       [&](Config& c) {
         alim(c);
         // Keys of the payload map are matched after trimming and without regard to case, and
         // several spellings lead to the same field.
         c.kakao_payload_map = {{" SenderKey ", "sk"}, {"K_TEMPLATE_CODE", "tpl"}};
       },
       ""},
      {"payload map blank column",
       [&](Config& c) {
         alim(c);
         c.kakao_payload_map = {{"sender_key", ""}, {"template_code", "tpl"}};
       },
       sender},
      {"payload map unknown alias",
       [&](Config& c) {
         alim(c);
         // "sender" is not an accepted spelling of the sender key, so the entry is ignored and the
         // sender is still reported as missing.
         c.kakao_payload_map = {{"sender", "sk"}, {"templateCode", "tpl"}};
       },
       sender},
      {"friend needs no template",
       [](Config& c) {
         c.msg_type_values = {{"kakao_friend_wide", "W"}, {"sms", "S"}};
         c.kakao_payload_map = {{"senderKey", "sk"}};
       },
       ""},
      {"aliases match under Unicode case folding",
       [](Config& c) {
         // U+017F folds to "s" and U+212A to "k", so these keys match senderKey and
         // k_template_code. A matcher that lowers ASCII letters alone would reject both.
         c.msg_type_values = {{"kakao_alim", "A"}};
         c.kakao_payload_map = {{"\u017fenderKey", "sk"}, {"\u212a_template_code", "tpl"}};
       },
       ""},
      {"brand basic needs template",
       [](Config& c) {
         c.msg_type_values = {{"kakao_brand_basic", "B"}};
         c.kakao_payload_map = {{"SENDER_KEY", "sk"}};
       },
       tmpl},
      {"sms alone needs nothing",
       [](Config& c) {
         c.msg_type_values = {{"sms", "S"}};
       },
       ""},
  });
}

TEST(ValidateTest, RangeRules) {
  // Ordered comparisons with NaN are false, so a check written as "value < 1.0 is an error" would
  // let it through. The NaN cases below hold the checks to refusing it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RunCases({
      {"send 128", [](Config& c) { c.send_concurrency = 128; }, ""},
      {"send 129", [](Config& c) { c.send_concurrency = 129; }, "send_concurrency는 128 이하여야 함"},
      {"send at int's end", [](Config& c) { c.send_concurrency = std::numeric_limits<int>::max(); },
       "send_concurrency는 128 이하여야 함"},
      {"report 0", [](Config& c) { c.report_concurrency = 0; }, "report_concurrency는 1 이상이어야 함"},
      {"open 200 mysql", [](Config& c) { c.source.max_open_conns = 200; },
       "source.max_open_conns는 mysql에서 128 이하여야 함"},
      {"cap by type as written",
       [](Config& c) {
         // The cap is found by the normalised type, here 32 for mssql, while the message shows the
         // type as written, including its leading blank.
         c.source.db_type = " MSSQL";
         c.source.max_open_conns = 33;
       },
       "source.max_open_conns는  MSSQL에서 32 이하여야 함"},
      {"oracle idle cap",
       [](Config& c) {
         // Sixteen open connections sit exactly on the oracle cap and pass. Seventeen idle break
         // both the cap and the idle-to-open rule, and the cap must be reported.
         c.source.db_type = "oracle";
         c.source.max_open_conns = 16;
         c.source.max_idle_conns = 17;
       },
       "source.max_idle_conns는 oracle에서 16 이하여야 함"},
      {"open 0 with idle",
       [](Config& c) {
         // An open limit of 0 is left out of the idle-to-open comparison, otherwise 50 idle would
         // exceed it.
         c.source.max_open_conns = 0;
         c.source.max_idle_conns = 50;
       },
       ""},
      {"journal mode with path",
       [](Config& c) {
         c.state_policy.mode = "external_journal";
         c.state_policy.journal_path = "j.jsonl";
       },
       ""},
      {"done equals failed with result code",
       [](Config& c) {
         // With equal done and failed values the status column can't tell the outcomes apart, so a
         // mapped result_code is required. Blanks do not count as a mapping, as the next case
         // shows.
         c.status_values.failed = c.status_values.done;
         c.field_map["result_code"] = "rc";
       },
       ""},
      {"done equals failed with blank result code",
       [](Config& c) {
         c.status_values.failed = c.status_values.done;
         c.field_map["result_code"] = "  ";
       },
       "transition_column에서 status_values.done과 failed가 같으면 field_map.result_code 필수"},
      {"done equals failed in journal mode",
       [](Config& c) {
         // The equal values are allowed here without a result_code because the requirement belongs
         // to transition_column.
         c.status_values.failed = c.status_values.done;
         c.state_policy.mode = "final_result_only";
         c.state_policy.journal_path = "j";
       },
       ""},
      {"failure code source", [](Config& c) { c.result_policy.failure_code_source = "status_values.failed"; }, ""},
      {"empty failure code source", [](Config& c) { c.result_policy.failure_code_source = ""; }, ""},
      {"multiplier 1", [](Config& c) { c.reconnect.multiplier = 1.0; }, ""},
      {"multiplier NaN", [nan](Config& c) { c.reconnect.multiplier = nan; },
       "reconnect.multiplier는 1.0 이상이어야 함"},
      {"jitter 1.0", [](Config& c) { c.reconnect.jitter_factor = 1.0; }, ""},
      {"jitter negative", [](Config& c) { c.reconnect.jitter_factor = -0.1; },
       "reconnect.jitter_factor는 0.0~1.0 범위여야 함"},
      {"jitter NaN", [nan](Config& c) { c.reconnect.jitter_factor = nan; },
       "reconnect.jitter_factor는 0.0~1.0 범위여야 함"},
      {"history with pattern",
       [](Config& c) {
         c.history.enabled = true;
         c.history.table_pattern = "msg_${YYYYMM}";
       },
       ""},
      {"failover with empty column",
       [](Config& c) {
         c.kakao_failover.enabled = true;
         c.field_map["kakao_failover"] = "";
       },
       ""},
      {"on_error fail with blanks", [](Config& c) { c.mms.on_error = " fail "; }, ""},
      {"on_error blank", [](Config& c) { c.mms.on_error = "  "; }, ""},
      {"on_error capitals", [](Config& c) { c.mms.on_error = "FAIL"; }, "mms.on_error는 fail만 지원합니다"},
  });
}

TEST(ValidateTest, ControlRules) {
  // Switches control on with the url it needs, so each case below fails for its own reason and not
  // for a missing base_url.
  auto enable = [](Config& c) {
    c.control.enabled = true;
    c.control.base_url = "https://control.example.test";
  };
  // Adds a complete binding, from which cases spoil one part at a time. It captures enable by
  // value, so copies of this lambda carry what they need.
  auto bind = [enable](Config& c) {
    enable(c);
    c.control.child_token = "child";
    c.control.credential_generation = 1;
    c.control.trusted_instance_root = "/opt/kvel";
  };
  RunCases({
      {"disabled ignores everything",
       [](Config& c) {
         // Both values would be refused with control on: the channel is unsupported and 1s is
         // below the 10s minimum.
         c.control.channel = "beta";
         c.control.heartbeat_interval = 1s;
       },
       ""},
      {"enabled defaults", enable, ""},
      {"heartbeat",
       [enable](Config& c) {
         enable(c);
         // One second under the minimum. The interval and timeout cases use values just below
         // their limits to catch a shifted boundary.
         c.control.heartbeat_interval = 9s;
       },
       "control.heartbeat_interval은 10s 이상이어야 함"},
      {"command",
       [enable](Config& c) {
         enable(c);
         c.control.command_interval = 4s;
       },
       "control.command_interval은 5s 이상이어야 함"},
      {"request",
       [enable](Config& c) {
         enable(c);
         c.control.request_timeout = 999ms;
       },
       "control.request_timeout은 1s 이상이어야 함"},
      {"claim 0",
       [enable](Config& c) {
         enable(c);
         c.control.claim_limit = 0;
       },
       "control.claim_limit은 1~10 범위여야 함"},
      {"claim 11",
       [enable](Config& c) {
         enable(c);
         c.control.claim_limit = 11;
       },
       "control.claim_limit은 1~10 범위여야 함"},
      {"binding complete", bind, ""},
      {"only a generation",
       [enable](Config& c) {
         enable(c);
         // Setting one part of the binding is enough to demand the rest, and the token is the
         // first part asked for.
         c.control.credential_generation = 3;
       },
       "control child_token 필수"},
      {"blank token",
       [bind](Config& c) {
         bind(c);
         c.control.child_token = " ";
       },
       "control child_token 필수"},
      {"generation 0 with ca",
       [enable](Config& c) {
         // The token is present, so the check moves on to the generation, which was never set and
         // must be positive.
         enable(c);
         c.control.tls_ca_file = "ca.pem";
         c.control.child_token = "t";
       },
       "control credential_generation은 양수여야 함"},
      {"relative root",
       [bind](Config& c) {
         bind(c);
         c.control.trusted_instance_root = "opt/kvel";
       },
       "control trusted_instance_root는 absolute path여야 함"},
      {"blank before root",
       [bind](Config& c) {
         bind(c);
         // The path is not trimmed before the test for an absolute path, so a leading blank makes
         // it relative.
         c.control.trusted_instance_root = " /opt/kvel";
       },
       "control trusted_instance_root는 absolute path여야 함"},
      {"artifact timeout",
       [bind](Config& c) {
         bind(c);
         c.control.artifact_timeout = 59s;
       },
       "control artifact_timeout은 1m 이상이어야 함"},
  });
}

// where_extra sits inside the relay's own parentheses: any server reading of
// it that could close them (or leave a quote or comment open over them) is
// refused, and the message never repeats the condition.
TEST(ValidateTest, WhereExtraKeepsItsParentheses) {
  // Counting parentheses is not enough. Inside the relay's own pair, "x = 1) OR (1 = 1" becomes
  // "(x = 1) OR (1 = 1)": the totals match, but the first ")" closes the outer pair and the OR
  // escapes it. The depth must therefore never fall below zero, as well as end at zero.
  struct WhereCase {
    std::string where;
    std::string want;  // empty: accepted
  };
  // Servers disagree on backslashes, nested comments, "#" and "$$", so a condition must balance
  // under each reading tried. In the 'x\' case, a backslash escape keeps ") OR (" inside the
  // string, but without escapes the string ends at the backslash and the ")" is live, so it is
  // refused. A "--" comment is accepted when a newline ends it; otherwise it would swallow the
  // closing parenthesis added after the condition.
  const WhereCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"dept = 'sales' AND (prio > 1 OR vip = 1)", ""},
      {"note <> 'a ) b' AND \"odd)name\" = 1", ""},
      {"note = 'it''s (open'", ""},
      {"`col` = 1 AND [x] = 2 AND body LIKE $$%$$", ""},
      {"a = 1 /* ) */ AND b = 2", ""},
      {"a = 1 -- closes ) nothing\n AND b = 2", ""},
      {"x = 1) OR (1 = 1", kUnbalanced},
      {"x = 1) OR (1 = 1) OR (y = 2", kUnbalanced},
      {")", kUnbalanced},
      {"(a = 1", kUnbalanced},
      {"a = 1))((", kUnbalanced},
      // Pairs that only hold when a comment or quote is read one way.
      {"/* ( */ x = 1) OR (1 = 1 /* ) */", kUnbalanced},
      {"a = 1 -- (\n) OR (1 = 1", kUnbalanced},
      {"a = 1 # (\n) OR (1 = 1", kUnbalanced},
      {"a = 1 /*! ) OR (1 = 1 */", kUnbalanced},
      {"a = 1 /* /* */ ) OR ( */", kUnbalanced},
      {"a = 'x\\' ) OR (1 = 1 -- '\n", kUnbalanced},
      {"a = [x] ) OR ( [y]", kUnbalanced},
      // Balanced for one server only: refused, whichever server it is for.
      {"`col)` = 1", kUnbalanced},
      {"body LIKE $$%)%$$", kUnbalanced},
      {"a = E'x\\' ) OR (1 = 1 AND ''='", kUnbalanced},
      // Left open, they would swallow the closing parenthesis.
      {"note = 'open", kUnterminated},
      {"\"open = 1", kUnterminated},
      {"a = 1 /* open", kUnterminated},
      {"a = 1 -- to the end", kUnterminated},
      {"a = $$open", kUnterminated},
      {"a = q'[open'", kUnterminated},
  };
  for (const WhereCase& tc : cases) {
    Config c = ValidConfig();
    c.where_extra = tc.where;
    auto st = c.Validate();
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.where << ": " << (st ? "" : st.error().Message());
      continue;
    }
    ASSERT_FALSE(st) << tc.where;
    EXPECT_EQ(st.error().Message(), tc.want) << tc.where;
  }

  // Each profile's own where_extra is checked too.
  Config c = Parse(std::string(testing::kValidYAML) + R"(
sources:
  - table: orders
    where_extra: "secret_col = 'k3y') OR (1 = 1"
)");
  auto st = c.Validate();
  ASSERT_FALSE(st);
  // The profile has no id, so its table name serves as the label. The secret-looking literal in
  // the condition must not appear, which the exact comparison ensures.
  EXPECT_EQ(st.error().Message(), "sources[orders]: " + kUnbalanced);
}

// Profiles are checked one by one after the common rules. The first passes, and the second is
// refused because it sets pending without the other status values.
TEST(ValidateTest, SourcesAreValidatedAsProfiles) {
  const std::string profiles = std::string(testing::kValidYAML) + R"(
sources:
  - id: Orders
    table: orders
  - table: notices
    status_values:
      pending: P
)";
  Config c = Parse(profiles);
  auto st = c.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sources[notices]: status_values.claimed 필수");

  // With every profile naming its table, the root needs no table or field_map.
  c.sources[1].status_values = {};
  // The profile's status values were just emptied, which is accepted although the partly filled
  // set was refused. The blank root table would break the table rule if there were no profiles.
  c.table = "";
  EXPECT_TRUE(c.Validate());

  // Common rules still come first.
  c.agent_id = "";
  EXPECT_EQ(c.Validate().error().Message(), "agent_id 필수");
}

}  // namespace validate_test
}  // namespace
}  // namespace agentx::config
