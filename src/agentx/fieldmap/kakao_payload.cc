#include "agentx/fieldmap/kakao_payload.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace agentx::fieldmap {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kSenderKeyNames = {"SENDER_KEY", "sender_key", "senderKey", "senderkey"};
constexpr std::array<std::string_view, 5> kTemplateNames = {"TEMPLATE_CODE", "template_code", "templateCode",
                                                            "K_template_code", "k_template_code"};
constexpr std::array<std::string_view, 2> kAttachmentNames = {"ATTACHMENT", "attachment"};

// Trimmed text, without decoding texts that begin and end visibly.
std::string_view Trim(std::string_view s) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return base::TrimSpace(s);
}

bool IsBlank(std::string_view s) { return Trim(s).empty(); }

// Deepest nesting accepted in a payload text. Real payloads nest a few
// levels; a row must not be able to exhaust a worker's stack in the
// recursive encoder.
constexpr int kMaxPayloadNesting = 1000;

// An already trimmed text as one JSON object, or nothing.
std::optional<Json> ParseObject(std::string_view trimmed) {
  if (!trimmed.starts_with('{') || !base::JSONNestingWithin(trimmed, kMaxPayloadNesting)) return std::nullopt;
  base::Result<Json> doc = base::ParseLenient(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Writes the value as it reads after a round trip through a generic decoded
// value: object members sorted by name at every level and every number a
// double, so re-encoding writes what peers have always received.
void WriteGeneric(base::JSONWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(v.size());
      for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      w.BeginObject();
      for (const auto* m : members) {
        w.Key(m->first);
        WriteGeneric(w, m->second);
      }
      w.EndObject();
      return;
    }
    case Json::value_t::array:
      w.BeginArray();
      for (const Json& e : v) WriteGeneric(w, e);
      w.EndArray();
      return;
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      w.Float(static_cast<double>(v.get<int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      w.Float(static_cast<double>(v.get<uint64_t>()));
      return;
    case Json::value_t::number_float:
      w.Float(v.get<double>());
      return;
    default:
      w.Null();
      return;
  }
}

std::optional<std::string> EncodeGeneric(const Json& v) {
  base::JSONWriter w;
  WriteGeneric(w, v);
  base::Result<std::string> text = w.Finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Copies the members over the row's payload object and re-encodes it; nothing
// when the row's text is not an object with members.
template <typename AddMembers>
std::optional<std::string> MergeIntoObject(std::string_view existing_trimmed, AddMembers&& add) {
  std::optional<Json> obj = ParseObject(existing_trimmed);
  if (!obj || obj->empty()) return std::nullopt;
  add(*obj);
  return EncodeGeneric(*obj);
}

// Non-blank member columns of the row, in name order.
std::vector<std::pair<std::string_view, std::string_view>> CollectMembers(const Row& row,
                                                                          const KakaoPayloadColumns& columns) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  for (const auto& [name, column] : columns) {
    // Entries of one name are adjacent; the first that has a value wins.
    if (!members.empty() && members.back().first == name) continue;
    std::string_view text = row.Text(column);
    if (!IsBlank(text)) members.emplace_back(name, text);
  }
  return members;
}

std::string EncodeMembers(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                          const base::log::Logger& logger) {
  base::JSONWriter w;
  w.BeginObject();
  for (const auto& [name, text] : members) w.Field(name, text);
  w.EndObject();
  base::Result<std::string> out = w.Finish();
  if (!out) {
    logger.Warn("kakao_payload JSON 생성 실패", {{"error", out.error()}});
    return {};
  }
  return std::move(*out);
}

// The first candidate, in list order, that some member name matches; among
// several matching members the first in the document wins.
template <size_t N>
const Json* PayloadLookup(const Json& payload, const std::array<std::string_view, N>& candidates) {
  for (std::string_view candidate : candidates) {
    std::string_view want = Trim(candidate);
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (base::EqualFold(Trim(it.key()), want)) return &it.value();
    }
  }
  return nullptr;
}

// A member as text: strings trimmed, numbers in their shortest form, null
// as nothing, arrays and objects as their JSON text.
std::string PayloadString(const Json* v) {
  if (v == nullptr) return {};
  switch (v->type()) {
    case Json::value_t::string:
      return std::string(Trim(v->get_ref<const std::string&>()));
    case Json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return base::FormatFloat(static_cast<double>(v->get<int64_t>()));
    case Json::value_t::number_unsigned:
      return base::FormatFloat(static_cast<double>(v->get<uint64_t>()));
    case Json::value_t::number_float:
      return base::FormatFloat(v->get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      return EncodeGeneric(*v).value_or("");
    default:
      return {};
  }
}

}  // namespace

KakaoPayloadColumns PrepareKakaoPayloadColumns(const std::map<std::string, std::string>& payload_map) {
  KakaoPayloadColumns columns;
  for (const auto& [name, column] : payload_map) {
    std::string_view n = base::TrimSpace(name);
    std::string_view c = base::TrimSpace(column);
    if (n.empty() || c.empty()) continue;
    columns.emplace_back(std::string(n), std::string(c));
  }
  // Stable: entries whose names differ only in surrounding blanks keep the
  // configuration's (sorted) order among themselves.
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return columns;
}

std::string MergeKakaoPayload(std::string_view existing, std::string_view built) {
  std::string_view e = Trim(existing);
  std::string_view b = Trim(built);
  if (e.empty()) return std::string(b);
  if (b.empty()) return std::string(e);
  std::optional<Json> bo = ParseObject(b);
  if (bo && !bo->empty()) {
    auto merged = MergeIntoObject(e, [&](Json& obj) {
      for (auto it = bo->begin(); it != bo->end(); ++it) obj[it.key()] = it.value();
    });
    if (merged) return std::move(*merged);
  }
  return std::string(b);
}

void ApplyKakaoPayload(const Row& row, const KakaoPayloadColumns& columns, const base::log::Logger& logger,
                       kvel::v1::CanonicalMessage* msg) {
  auto members = CollectMembers(row, columns);
  if (members.empty()) return;
  std::string built = EncodeMembers(members, logger);
  if (built.empty()) return;
  std::string_view existing = Trim(msg->kakao_payload());
  if (!existing.empty()) {
    // The members go in as the strings the built text holds; invalid UTF-8
    // is replaced by the writer exactly as decoding the built text would.
    auto merged = MergeIntoObject(existing, [&](Json& obj) {
      for (const auto& [name, text] : members) obj[std::string(name)] = std::string(text);
    });
    if (merged) {
      msg->set_kakao_payload(std::move(*merged));
      return;
    }
  }
  msg->set_kakao_payload(std::move(built));
}

void PromoteKakaoStandardFields(kvel::v1::CanonicalMessage* msg) {
  bool want_key = IsBlank(msg->kakao_sender_key());
  bool want_template = IsBlank(msg->kakao_template());
  bool want_buttons = IsBlank(msg->kakao_buttons());
  if (!(want_key || want_template || want_buttons) || IsBlank(msg->kakao_payload())) return;
  std::optional<Json> payload = ParseObject(Trim(msg->kakao_payload()));
  if (!payload || payload->empty()) return;
  if (want_key) {
    msg->set_kakao_sender_key(PayloadString(PayloadLookup(*payload, kSenderKeyNames)));
  }
  if (want_template) {
    msg->set_kakao_template(PayloadString(PayloadLookup(*payload, kTemplateNames)));
  }
  if (want_buttons) {
    if (const Json* attachment = PayloadLookup(*payload, kAttachmentNames)) {
      if (std::optional<std::string> text = EncodeGeneric(*attachment)) {
        msg->set_kakao_buttons(std::move(*text));
      }
    }
  }
}

base::Status ValidateKakaoRequiredFields(const kvel::v1::CanonicalMessage& msg) {
  int type = msg.msg_type();
  if (!IsKakaoType(type)) return base::Ok();
  if (IsBlank(msg.kakao_sender_key())) {
    return base::Fail(base::NewError("kakao_sender_key 필수: 카카오/브랜드메시지는 발신 프로필 키가 필요합니다"));
  }
  if ((type == kvel::v1::KAKAO_ALIM || type == kvel::v1::KAKAO_ALIM_IMAGE) && IsBlank(msg.kakao_template())) {
    return base::Fail(base::NewError("kakao_template 필수: 알림톡은 템플릿코드가 필요합니다"));
  }
  if (type == kvel::v1::KAKAO_BRAND_BASIC && IsBlank(msg.kakao_template())) {
    return base::Fail(base::NewError("kakao_template 필수: 브랜드메시지 기본형은 템플릿코드가 필요합니다"));
  }
  return base::Ok();
}

}  // namespace agentx::fieldmap
