// Fixed signing keys for the release tests: the same label always gives the
// same key, so policies and packages built in different tests agree.
#pragma once

#include "testing/releasekit/signing.h"

namespace agentx::release::test_keys {

inline const releasekit::KeyPair& Recovery() {
  static const releasekit::KeyPair k = releasekit::KeyFromLabel("recovery");
  return k;
}
inline const releasekit::KeyPair& Active() {
  static const releasekit::KeyPair k = releasekit::KeyFromLabel("active");
  return k;
}
inline const releasekit::KeyPair& Next() {
  static const releasekit::KeyPair k = releasekit::KeyFromLabel("next");
  return k;
}
inline const releasekit::KeyPair& Old() {
  static const releasekit::KeyPair k = releasekit::KeyFromLabel("old");
  return k;
}

}  // namespace agentx::release::test_keys
