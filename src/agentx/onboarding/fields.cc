/*
 * Answers which message fields exist, in what order, and which column names may stand for them.
 * Two constant arrays fix the field order; AllFields joins them and AllKeys extends that with the
 * send-time and incremental keys. The alias tables are looked up separately by key. The joined
 * lists and alias tables are built on first use and never freed, so the spans handed out stay
 * valid for the life of the program. A new field needs an entry both in an array and in Aliases,
 * or its alias lookup comes back empty.
 */
#include "agentx/onboarding/fields.h"

#include <array>
#include <map>

namespace agentx::onboarding {
namespace {

// The sizes are written out and must match the entries. Too many entries fail to compile, but too
// few leave empty names at the end, which would then be listed as fields. The array order carries
// through to StandardFields and ScoredKeys, so moving an entry changes which field comes first
// there.
constexpr std::array<std::string_view, 6> kRequired = {"seq", "status", "msg_type", "phone", "callback", "message"};
constexpr std::array<std::string_view, 20> kOptional = {
    "title",        "result_code",      "sender_code",          "bill_id",        "send_result_time",
    "telco_info",   "report_recv_time", "kakao_sender_key",     "kakao_template", "kakao_buttons",
    "kakao_method", "kakao_failover",   "kakao_failover_title", "kakao_alt_msg",  "kakao_payload",
    "file_name1",   "file_name2",       "file_name3",           "file_name4",     "file_name5"};

// The lambda runs once, on the first call, and the language makes that initialization thread-safe.
// The vector is never deleted, so spans over it remain usable even while other static objects are
// being destroyed at exit.
const std::vector<std::string_view>& AllFields() {
  static const auto* all = [] {
    auto* v = new std::vector<std::string_view>(kRequired.begin(), kRequired.end());
    v->insert(v->end(), kOptional.begin(), kOptional.end());
    return v;
  }();
  return *all;
}

// Starts from a copy of AllFields, so the 26 fields keep their positions 0 to 25 and the two extra
// keys take 26 and 27. AllFields itself stays unchanged, which keeps the extra keys out of
// StandardFields.
const std::vector<std::string_view>& AllKeys() {
  static const auto* all = [] {
    auto* v = new std::vector<std::string_view>(AllFields());
    v->push_back(kSendTimeKey);
    v->push_back(kIncrementalKey);
    return v;
  }();
  return *all;
}

using AliasTable = std::map<std::string_view, std::vector<std::string_view>>;

// Maps each scored key to its candidate column names, written in lower case. A field's list starts
// with the field's own name, while the send-time and incremental keys list only real column names.
// One alias may serve several keys: send_time appears under send_result_time, the send-time key
// and the incremental key. The keys must be unique, because a std::map built from a list keeps the
// first of two equal keys and silently drops the other. The map sorts by key, so field order must
// come from the arrays, not from here.
const AliasTable& Aliases() {
  static const AliasTable* table = new AliasTable{
      {"phone",
       {"phone", "phone_no", "hp", "mobile", "mobile_no", "recv", "recv_no", "recv_phone", "recv_phone_no", "dest",
        "dest_no", "dest_phone", "recipient", "receiver", "to_no"}},
      {"callback",
       {"callback", "call_back", "caller", "caller_id", "sender", "sender_no", "send_no", "send_phone_no", "src",
        "src_no", "from_no", "reply_no"}},
      {"message",
       {"message", "msg", "msg_body", "msg_text", "msg_contents", "contents", "content", "text", "body", "memo",
        "subject_body"}},
      {"msg_type",
       {"msg_type", "message_type", "type", "send_type", "sms_type", "msg_gubun", "kind", "channel", "msg_kind"}},
      {"seq",
       {"seq", "seqno", "seq_no", "id", "msg_id", "message_id", "request_id", "serial", "serial_no", "idx", "tran_id",
        "cmid"}},
      {"status",
       {"status", "send_status", "proc_status", "process_status", "state", "proc", "rsv1", "work_status",
        "job_status"}},
      {"title", {"title", "subject", "msg_title"}},
      {"result_code", {"result_code", "status_code", "error_code", "rslt_code", "report_code"}},
      {"sender_code", {"sender_code", "sender_identity_code", "biz_code", "corp_code", "dept_code"}},
      {"bill_id", {"bill_id", "billing_id", "charge_id", "cust_bill_id"}},
      {"send_result_time", {"send_result_time", "sent_at", "send_time", "mobsend_time", "result_time"}},
      {"telco_info", {"telco_info", "carrier", "carrier_name", "mobile_carrier", "mob_company"}},
      {"report_recv_time", {"report_recv_time", "report_time", "recv_time", "repmsg_recvtm"}},
      {"kakao_sender_key", {"kakao_sender_key", "sender_key", "senderkey", "k_sender_key", "k_etc_json"}},
      {"kakao_template", {"kakao_template", "template_code", "k_template", "k_template_code"}},
      {"kakao_buttons", {"kakao_buttons", "button_json", "buttons_json", "k_button_json"}},
      {"kakao_method", {"kakao_method", "kakao_method_cd", "k_method"}},
      {"kakao_failover", {"kakao_failover", "next_type", "alt_type", "k_next_type"}},
      {"kakao_failover_title", {"kakao_failover_title", "alt_title", "next_title"}},
      {"kakao_alt_msg", {"kakao_alt_msg", "alt_msg", "next_contents", "k_next_contents"}},
      {"kakao_payload",
       {"kakao_payload", "payload_json", "kakao_json", "request_json", "req_json", "imc_payload", "body_json"}},
      {"file_name1", {"file_name1", "file1", "attach1", "mms_file1", "image1"}},
      {"file_name2", {"file_name2", "file2", "attach2", "mms_file2", "image2"}},
      {"file_name3", {"file_name3", "file3", "attach3", "mms_file3", "image3"}},
      {"file_name4", {"file_name4", "file4", "attach4", "mms_file4", "image4"}},
      {"file_name5", {"file_name5", "file5", "attach5", "mms_file5", "image5"}},
      {kSendTimeKey,
       {"send_time", "reserve_time", "scheduled_at", "sendreq_time", "request_time", "reservation_time",
        "transmit_time"}},
      {kIncrementalKey,
       {"updated_at", "update_at", "updated_time", "update_time", "modified_at", "modified_time", "last_update",
        "last_updated", "reg_date", "reg_dt", "created_at", "created_time", "ins_date", "ins_dt", "sendreq_time",
        "send_time", "request_time", "report_recv_time"}},
  };
  return *table;
}

}  // namespace

// These spans look straight into the constant arrays or the shared vectors; nothing is copied, and
// callers can't change the entries.
std::span<const std::string_view> RequiredStandardFields() { return kRequired; }
std::span<const std::string_view> OptionalStandardFields() { return kOptional; }
std::span<const std::string_view> StandardFields() { return AllFields(); }
std::span<const std::string_view> ScoredKeys() { return AllKeys(); }

// An exact, case-sensitive scan of the short required list; optional fields, the two extra keys
// and unknown names all give false.
bool IsRequiredField(std::string_view field) {
  for (auto f : kRequired) {
    if (f == field) return true;
  }
  return false;
}

// The key must match exactly, in lower case. An unknown key gives an empty span rather than an
// error, so callers can loop over the result without checking first.
std::span<const std::string_view> StandardFieldAliases(std::string_view key) {
  const auto& t = Aliases();
  auto it = t.find(key);
  if (it == t.end()) return {};
  return it->second;
}

// A vector rather than a map, so the entries keep the order written here. Each alias list begins
// with the key itself, so a column named exactly like the key is covered without a separate test.
// Some names also occur in the standard field aliases: sender_key belongs to kakao_sender_key
// there, and biz_code to sender_code, so one column name can match in both tables.
std::span<const PayloadKeyAliases> KakaoPayloadKeyAliases() {
  static const std::vector<PayloadKeyAliases>* table = new std::vector<PayloadKeyAliases>{
      {"req_uid", {"req_uid", "request_uid", "imc_req_uid"}},
      {"msg_uid", {"msg_uid", "message_uid", "imc_msg_uid"}},
      {"sender_key", {"sender_key", "senderkey", "kakao_sender_key"}},
      {"template_code", {"template_code", "template_cd", "kakao_template", "tmpl_cd"}},
      {"attachment", {"attachment", "attachment_json", "attach_json", "kakao_attachment"}},
      {"carousel", {"carousel", "carousel_json", "kakao_carousel"}},
      {"business_code", {"business_code", "biz_code", "bill_code"}},
      {"user_map", {"user_map", "user_map_json", "user_data_json"}},
      {"ft_type", {"ft_type", "friend_type"}},
      {"ad_flag", {"ad_flag", "ad_yn"}},
      {"wide", {"wide", "wide_yn"}},
      {"adult", {"adult", "adult_yn"}},
      {"header", {"header", "header_text"}},
      {"additional_content", {"additional_content", "additional_contents", "add_content"}},
      {"chat_bubble_type", {"chat_bubble_type", "bubble_type"}},
      {"template_variable_json", {"template_variable_json", "template_variables", "tmpl_var_json"}},
      {"button_variable_json", {"button_variable_json", "button_variables", "btn_var_json"}},
      {"coupon_variable_json", {"coupon_variable_json", "coupon_variables"}},
      {"title_variable_json", {"title_variable_json", "title_variables"}},
      {"image_variable_json", {"image_variable_json", "image_variables"}},
      {"commerce_variable_json", {"commerce_variable_json", "commerce_variables"}},
      {"video_variable_json", {"video_variable_json", "video_variables"}},
      {"button_name", {"button_name", "button_nm"}},
      {"button_url", {"button_url", "button_link_url"}},
      {"img_url", {"img_url", "image_url"}},
      {"img_link", {"img_link", "image_link"}},
      {"app_user_id", {"app_user_id", "appuserid"}},
      {"user_key", {"user_key", "userkey"}},
      {"resend_type", {"resend_type", "resend_msg_type", "failover_type"}},
      {"resend_title", {"resend_title", "failover_title"}},
      {"resend_msg", {"resend_msg", "resend_message", "failover_msg"}},
      {"resend_callback", {"resend_callback", "failover_callback"}},
      {"unsubscribe_phone_number", {"unsubscribe_phone_number", "unsubscribe_phone", "unsub_phone"}},
      {"unsubscribe_auth_number", {"unsubscribe_auth_number", "unsubscribe_auth", "unsub_auth"}},
  };
  return *table;
}

}  // namespace agentx::onboarding
