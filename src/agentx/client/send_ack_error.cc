/*
 * Attaches typed payloads to base::Error values and looks them up again, so that callers can
 * decide on a retry by type instead of by parsing text.
 */
#include "agentx/client/send_ack_error.h"

#include <fmt/format.h>

namespace agentx::client {

std::string SendAckError::Error() const {
  return fmt::format("SendAck 실패: result_code={} error_code={} message={}", result_code, code, message);
}

base::Error MakeSendAckError(SendAckError refusal) {
  // Built first, because the argument that moves refusal might be evaluated before one that reads
  // it.
  std::string text = refusal.Error();
  return base::Error::WithPayload(std::move(text), std::move(refusal));
}

std::optional<SendAckError> PermanentSendAckError(const base::Error& err) {
  const SendAckError* refusal = err.As<SendAckError>();
  if (refusal == nullptr || refusal->retryable) return std::nullopt;
  return *refusal;
}

base::Error MarkNotWritten(const base::Error& err) {
  // An error already marked comes back as it is, so repeated marking adds no layers.
  if (CertainlyNotWritten(err)) return err;
  return base::Error::WithPayload(err.Message(), NotWritten{}, err);
}

bool CertainlyNotWritten(const base::Error& err) { return err.As<NotWritten>() != nullptr; }

}  // namespace agentx::client
