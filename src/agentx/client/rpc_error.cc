/*
 * Turns the final status of a gRPC call into a base::Error. RPCError maps OK to one shared
 * end-of-stream sentinel; for the rest it joins the name from CodeName with the status message.
 */
#include "agentx/client/rpc_error.h"

#include <fmt/format.h>

namespace agentx::client {
namespace {

// The spellings differ from the C++ constants, CANCELLED becoming "Canceled" with one l. They are
// part of the error text, so a change here changes the message for that code.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A status can carry a number outside the enum, which then reads like UNKNOWN.
    default:
      return "Unknown";
  }
}

}  // namespace

const base::Error& ErrEOF() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const base::Error* e = new base::Error(base::Error::Sentinel("EOF"));
  return *e;
}

base::Error RPCError(const grpc::Status& status) {
  if (status.ok()) return ErrEOF();
  return base::Errorf("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

}  // namespace agentx::client
