// A unix stream connection made by another account, for tests of servers
// that tell their peers apart by the credentials of the connection.
//
// A child forked here switches to the account, connects and hands the
// connected socket back over a socket pair, then exits: the server sees the
// account in the peer credentials (the kernel takes them at connect), and
// the test drives the exchange with its own code on its own threads. The
// child keeps to system calls between the fork and its exit, since another
// thread of the test may hold the allocator's lock (or any other) at the
// fork and a child that allocated would then wait for it for ever.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// The connected socket (close-on-exec), or -errno of the step that failed:
// -EACCES when the socket file's mode keeps the account out, -ECONNREFUSED
// when nobody listens, -EPERM when the account could not be taken (needs
// root). Supplementary groups are dropped; `gid` and then `uid` are set.
int ConnectUnixAs(const std::string& path, uid_t uid, gid_t gid);

}  // namespace testsupport
