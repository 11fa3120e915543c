// A gateway refusal of one sent message, carried as the typed payload of a
// base::Error so that callers find it through any wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace agentx::client {

struct SendAckError {
  std::string code;     // the acknowledgement's error_code
  std::string message;  // its message
  int32_t result_code = 0;
  bool retryable = false;

  // "SendAck 실패: result_code=%d error_code=%s message=%s".
  std::string Error() const;
};

// The error value SendMessage returns for a refusal with an error code.
base::Error MakeSendAckError(SendAckError refusal);

// The refusal inside `err` (through wraps and joins) when it is present and
// not retryable: the poller then marks the row failed for good.
std::optional<SendAckError> PermanentSendAckError(const base::Error& err);

// The mark of a send whose frame certainly never reached the stream (no
// session, admission refused, or the session ended before its write began):
// the gateway cannot have it, so the row may be sent again at once. Any
// other failure means the frame may have been written.
struct NotWritten {};

// `err` with that mark; its text is unchanged.
base::Error MarkNotWritten(const base::Error& err);
bool CertainlyNotWritten(const base::Error& err);

}  // namespace agentx::client
