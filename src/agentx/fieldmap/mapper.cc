/*
 * Turns one source row into a gateway message from settings worked out when the mapper is built.
 * The constructor resolves the required and optional columns, inverts the customer type table and
 * prepares the select list, so mapping a row mostly walks ready-made lists. RowToProto then runs
 * fixed stages: required fields, message type, optional copies, payload merge, promotion, Kakao
 * checks and, for MMS, attachments. Each stage reads what earlier ones wrote into the message, and
 * the first failure ends the row with its error.
 */
#include "agentx/fieldmap/mapper.h"

#include <algorithm>
#include <iterator>

#include <utf8proc.h>

#include "base/text.h"

namespace agentx::fieldmap {
namespace {

using kvel::v1::CanonicalMessage;

// A logical key whose column, when mapped, is copied as it is into one text
// field of the message.
struct CopiedField {
  // Looked up in field_map by exact spelling, so it must be written just as the configuration key
  // is.
  std::string_view key;
  std::string* (CanonicalMessage::*field)();
};

constexpr CopiedField kCopiedFields[] = {
    {"title", &CanonicalMessage::mutable_title},
    {"sender_code", &CanonicalMessage::mutable_sender_code},
    {"bill_id", &CanonicalMessage::mutable_bill_id},
    {"extra_1", &CanonicalMessage::mutable_extra_1},
    {"extra_2", &CanonicalMessage::mutable_extra_2},
    {"extra_3", &CanonicalMessage::mutable_extra_3},
    {"kakao_sender_key", &CanonicalMessage::mutable_kakao_sender_key},
    {"kakao_template", &CanonicalMessage::mutable_kakao_template},
    {"kakao_buttons", &CanonicalMessage::mutable_kakao_buttons},
    {"kakao_method", &CanonicalMessage::mutable_kakao_method},
    {"kakao_failover", &CanonicalMessage::mutable_kakao_failover},
    {"kakao_failover_title", &CanonicalMessage::mutable_kakao_failover_title},
    {"kakao_alt_msg", &CanonicalMessage::mutable_kakao_alt_msg},
    {"kakao_payload", &CanonicalMessage::mutable_kakao_payload},
};

// Nullopt means the key is not mapped at all. A key mapped to a blank name still returns that
// name, so callers cannot take a value here as proof of a usable column.
std::optional<std::string> ColumnOf(const config::StringMap& field_map, const std::string& key) {
  auto it = field_map.find(key);
  if (it == field_map.end()) return std::nullopt;
  return it->second;
}

// Upper case of every letter, not only ASCII ones, so that customer type
// values compare as the operator wrote them in any script.
std::string ToUpper(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return base::ToUpperASCII(s);
  }
  // The output may differ in byte length from the input, so the reserved size is only a starting
  // point and the read position moves by the decoded size.
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, pos);
    pos += static_cast<size_t>(r.size);
    base::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.rune))));
  }
  return out;
}

std::vector<std::string> ColumnsToSelect(const config::StringMap& field_map, const config::StringMap& payload_map) {
  std::vector<std::string> cols;
  auto add = [&cols](const config::StringMap& m) {
    for (const auto& [key, column] : m) {
      (void)key;
      if (base::TrimSpace(column).empty()) continue;
      // Names are compared and kept untrimmed, so "C" and "C " count as two columns. A column
      // shared by both maps is added once.
      if (std::find(cols.begin(), cols.end(), column) == cols.end()) cols.push_back(column);
    }
  };
  add(field_map);
  add(payload_map);
  std::sort(cols.begin(), cols.end());
  return cols;
}

}  // namespace

base::Result<kvel::v1::MsgType> MsgTypeFromStandard(std::string_view text) {
  std::string key = config::NormalizeMsgTypeKey(text);
  for (size_t i = 0; i < config::kStandardMsgTypeKeys.size(); ++i) {
    // The position in the key array is itself the enum number, so the array and MsgType must keep
    // the same order; moving a key would silently change the type of its rows.
    if (config::kStandardMsgTypeKeys[i] == key) return static_cast<kvel::v1::MsgType>(i);
  }
  return base::Fail(base::Errorf("지원하지 않는 표준 msg_type: {}", text));
}

// An unknown standard type does not stop construction. The error is stored with the entry, or as
// the static type, and comes back when a row needs that type.
Mapper::Mapper(const config::Config& cfg, base::log::Logger logger)
    : field_map_(cfg.field_map),
      kakao_payload_map_(cfg.kakao_payload_map),
      status_values_(cfg.status_values),
      phone_{"phone", ColumnOf(cfg.field_map, "phone")},
      callback_{"callback", ColumnOf(cfg.field_map, "callback")},
      message_{"message", ColumnOf(cfg.field_map, "message")},
      seq_{"seq", ColumnOf(cfg.field_map, "seq")},
      msg_type_{"msg_type", ColumnOf(cfg.field_map, "msg_type")},
      payload_columns_(PrepareKakaoPayloadColumns(cfg.kakao_payload_map)),
      attachments_(cfg.mms, logger.With({{"component", "mapper"}})),
      logger_(logger.With({{"component", "mapper"}})) {
  for (const auto& [key, value] : cfg.msg_type_values) {
    std::string_view trimmed = base::TrimSpace(value);
    if (trimmed.empty()) continue;
    std::string standard = config::NormalizeMsgTypeKey(key);
    base::Result<kvel::v1::MsgType> type = MsgTypeFromStandard(standard);
    // The table is inverted here: an entry "sms" to "s" is stored under "S". When two entries
    // share a customer value after trimming and upper-casing, the one visited last wins.
    msg_type_reverse_.insert_or_assign(ToUpper(trimmed), KnownType{std::move(standard), std::move(type)});
  }
  // Once this is set, even to an error, the customer type table and the msg_type column are no
  // longer consulted for any row.
  if (!base::TrimSpace(cfg.static_msg_type).empty()) {
    static_msg_type_ = config::NormalizeMsgTypeKey(cfg.static_msg_type);
    static_type_ = MsgTypeFromStandard(static_msg_type_);
  }
  for (const CopiedField& copied : kCopiedFields) {
    if (auto column = ColumnOf(field_map_, std::string(copied.key))) {
      optional_fields_.push_back({std::move(*column), copied.field});
    }
  }
  for (int i = 0; i < kMMSFileFields; ++i) {
    // Configuration keys count from 1 while the array counts from 0, so index 0 holds the column
    // of "file_name1".
    file_columns_[i] = ColumnOf(field_map_, "file_name" + std::to_string(i + 1));
  }
  select_columns_ = ColumnsToSelect(field_map_, kakao_payload_map_);
}

std::string Mapper::OptionalColumn(std::string_view key) const {
  auto it = field_map_.find(std::string(key));
  return it == field_map_.end() ? std::string() : it->second;
}

// Only an empty text is rejected; blanks pass and are kept. The separate errors tell the operator
// whether the mapping or the row's value is lacking.
base::Result<std::string_view> Mapper::GetRequired(const Row& row, const Required& field) const {
  if (!field.column) return base::Fail(base::Errorf("field_map에 {} 매핑 없음", base::Quote(field.key)));
  std::string_view text = row.Text(*field.column);
  if (text.empty()) {
    return base::Fail(base::Errorf("필수 필드 {}({}) 값 없음", base::Quote(field.key), base::Quote(*field.column)));
  }
  return text;
}

// The pointer leads into msg_type_reverse_, which is not changed after construction, so it stays
// good as long as the mapper lives. Errors quote the value as the row gave it, before trimming and
// upper-casing.
base::Result<const Mapper::KnownType*> Mapper::LookupMsgType(std::string_view value) const {
  std::string upper = ToUpper(base::TrimSpace(value));
  if (upper.empty()) return base::Fail(base::NewError("msg_type 값이 비어 있습니다"));
  if (msg_type_reverse_.empty()) {
    return base::Fail(base::Errorf("msg_type_values가 비어 있어 고객사 msg_type {}를 표준 타입으로 변환할 수 없습니다",
                                   base::Quote(value)));
  }
  auto it = msg_type_reverse_.find(upper);
  if (it == msg_type_reverse_.end()) {
    return base::Fail(base::Errorf("msg_type_values에 고객사 msg_type 값 {} 매핑이 없습니다", base::Quote(value)));
  }
  // Returning the stored error here guarantees that an entry handed to the caller has a usable
  // type.
  if (!it->second.type) return base::Fail(it->second.type.error());
  return &it->second;
}

base::Result<std::string> Mapper::StandardMsgType(std::string_view value) const {
  if (static_type_) {
    if (!*static_type_) return base::Fail(static_type_->error());
    return static_msg_type_;
  }
  base::Result<const KnownType*> known = LookupMsgType(value);
  if (!known) return base::Fail(known.error());
  return (*known)->key;
}

base::Result<kvel::v1::CanonicalMessage> Mapper::RowToProto(const Row& row, std::string_view agent_id) const {
  kvel::v1::CanonicalMessage msg;
  if (base::Status st = RowToProto(row, agent_id, &msg); !st) return base::Fail(st.error());
  return msg;
}

// On failure the message keeps whatever was already written, so the caller must discard or clear
// it. It must also start empty, because empty optional texts are skipped and would not overwrite
// old content.
base::Status Mapper::RowToProto(const Row& row, std::string_view agent_id, kvel::v1::CanonicalMessage* msg) const {
  msg->set_agent_id(std::string(agent_id));
  struct Target {
    const Required* field;
    std::string* (CanonicalMessage::*dest)();
  };
  // The order decides which error is reported when several values are missing: phone first, then
  // callback, message and seq.
  const Target required[] = {{&phone_, &CanonicalMessage::mutable_phone},
                             {&callback_, &CanonicalMessage::mutable_callback},
                             {&message_, &CanonicalMessage::mutable_message},
                             {&seq_, &CanonicalMessage::mutable_source_seq}};
  for (const Target& t : required) {
    base::Result<std::string_view> text = GetRequired(row, *t.field);
    if (!text) return base::Fail(text.error());
    (msg->*t.dest)()->assign(*text);
  }

  if (static_type_) {
    if (!*static_type_) return base::Fail(static_type_->error());
    msg->set_msg_type(**static_type_);
  } else {
    base::Result<std::string_view> value = GetRequired(row, msg_type_);
    if (!value) return base::Fail(value.error());
    base::Result<const KnownType*> known = LookupMsgType(*value);
    if (!known) return base::Fail(known.error());
    // Both dereferences rely on LookupMsgType having already refused entries whose type is an
    // error.
    msg->set_msg_type(*(*known)->type);
  }

  for (const Optional& opt : optional_fields_) {
    // An empty text is the field's default: leave it unset (no allocation).
    std::string_view text = row.Text(opt.column);
    if (!text.empty()) (msg->*opt.field)()->assign(text);
  }

  // This must follow the optional copies, since the built members are merged over the
  // kakao_payload text copied there.
  if (!payload_columns_.empty()) ApplyKakaoPayload(row, payload_columns_, logger_, msg);
  // Promotion reads the merged payload and may supply the sender key or template code that
  // validation then demands. Validating first would reject rows that carry them only in the
  // payload.
  PromoteKakaoStandardFields(msg);
  if (base::Status st = ValidateKakaoRequiredFields(*msg); !st) return st;

  if (msg->msg_type() == kvel::v1::MMS) {
    if (base::Status st = attachments_.ProcessMMS(row, file_columns_, msg); !st) return st;
  }
  return base::Ok();
}

std::unique_ptr<Mapper> NewMapper(const config::Config& cfg, base::log::Logger logger) {
  return std::make_unique<Mapper>(cfg, std::move(logger));
}

}  // namespace agentx::fieldmap
