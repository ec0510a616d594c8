#pragma once
// Which account is at the other end of a loopback connection. The service can copy and
// delete the user's files, so only processes of the user it runs as may drive it; the
// Host/Origin guards stop other web pages, not other accounts' processes.
#include <string>

#include "core/outcome.hpp"

namespace tunvera::app {

// Whether the process that owns the other end of the connected loopback TCP socket `fd`
// runs as this process's effective user. On Linux the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) are asked for the socket matching both addresses and ports. A socket
// its process has already closed has no owner any more and counts as another account's.
// Fails (with the reason) when the owner cannot be learned; other platforms always fail,
// so a caller that refuses on failure lets nobody in there.
Outcome<bool> peer_is_own_user(int fd);

}  // namespace tunvera::app
