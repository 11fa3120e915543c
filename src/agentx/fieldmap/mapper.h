// The row-to-message mapper of one source profile: which columns to select,
// and how one row of the customer's message table becomes one
// CanonicalMessage of the gateway protocol.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/fieldmap/kakao_payload.h"
#include "agentx/fieldmap/mms.h"
#include "agentx/fieldmap/row.h"
#include "base/error.h"
#include "base/log.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::fieldmap {

// The gateway type of a standard message-type key ("sms" .. "kakao_brand_free",
// normalised first); "지원하지 않는 표준 msg_type: %s" otherwise.
base::Result<kvel::v1::MsgType> MsgTypeFromStandard(std::string_view text);

// Immutable after construction: any number of row workers may call every
// method at the same time. Holds its own copies of the profile's settings.
class Mapper {
 public:
  Mapper(const config::Config& cfg, base::log::Logger logger);
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // The columns to select: those named in field_map and kakao_payload_map,
  // blanks skipped, each once, in byte order (joined with ", " by callers).
  // Worked out once: row checks ask for it per row.
  const std::vector<std::string>& SelectColumns() const { return select_columns_; }

  // A new message for the row; the error text is the operator-facing reason.
  base::Result<kvel::v1::CanonicalMessage> RowToProto(const Row& row, std::string_view agent_id) const;
  // The same into a caller-owned (for example arena-allocated), empty message.
  base::Status RowToProto(const Row& row, std::string_view agent_id, kvel::v1::CanonicalMessage* msg) const;

  // The standard type key of a customer type value (or the static type).
  base::Result<std::string> StandardMsgType(std::string_view value) const;

  std::string StatusColumn() const { return OptionalColumn("status"); }
  std::string SeqColumn() const { return OptionalColumn("seq"); }
  std::string ResultCodeColumn() const { return OptionalColumn("result_code"); }
  // The column mapped to a logical key, or empty.
  std::string OptionalColumn(std::string_view key) const;

  const std::string& PendingValue() const { return status_values_.pending; }
  const std::string& ClaimedValue() const { return status_values_.claimed; }
  const std::string& SentValue() const { return status_values_.sent; }
  const std::string& DoneValue() const { return status_values_.done; }
  const std::string& FailedValue() const { return status_values_.failed; }

  const AttachmentLoader& Attachments() const { return attachments_; }

 private:
  using StringField = std::string* (kvel::v1::CanonicalMessage::*)();

  // A required field: its key, and its column when mapped.
  struct Required {
    std::string_view key;
    std::optional<std::string> column;
  };
  struct Optional {
    std::string column;
    StringField field;
  };
  // A customer type value's standard key and its gateway type (or why the
  // key is not a standard one).
  struct KnownType {
    std::string key;
    base::Result<kvel::v1::MsgType> type;
  };

  base::Result<std::string_view> GetRequired(const Row& row, const Required& field) const;
  base::Result<const KnownType*> LookupMsgType(std::string_view value) const;

  config::StringMap field_map_;
  config::StringMap kakao_payload_map_;
  config::StatusValues status_values_;
  std::map<std::string, KnownType, std::less<>> msg_type_reverse_;
  std::string static_msg_type_;
  std::optional<base::Result<kvel::v1::MsgType>> static_type_;  // set with a static type

  Required phone_, callback_, message_, seq_, msg_type_;
  std::vector<Optional> optional_fields_;  // mapped ones only
  std::vector<std::string> select_columns_;
  KakaoPayloadColumns payload_columns_;
  AttachmentLoader::FileColumns file_columns_;
  AttachmentLoader attachments_;
  base::log::Logger logger_;
};

std::unique_ptr<Mapper> NewMapper(const config::Config& cfg, base::log::Logger logger);

}  // namespace agentx::fieldmap
