// gRPC outcomes as error values with the texts operators know from the
// gateway's other clients: "rpc error: code = Unavailable desc = ...", and
// "EOF" for a stream the server ended cleanly.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace agentx::client {

// The sentinel of a stream that the server ended with an OK status.
const base::Error& ErrEOF();

// "rpc error: code = <Name> desc = <message>" for a non-OK status, ErrEOF()
// for an OK one (a receive that ended without a frame).
base::Error RPCError(const grpc::Status& status);

}  // namespace agentx::client
