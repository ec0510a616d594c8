/*
 * Finds out whether the other end of a loopback TCP connection belongs to this process's effective
 * user. It reads both addresses from the socket, sends the kernel one netlink query for the socket
 * seen from the client's side, and compares the user id in the answer. The result has three
 * outcomes: success with true, success with false, and failure when the owner could not be
 * learned, so a caller must check for failure before it uses the value.
 */
#include "app/peer_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace tunvera::app {

namespace {

// Takes the error number as an argument, so errno is read before the string building here could
// change it.
std::string failure_text(const char* step, int err) {
    return std::string("Cannot tell which account is connecting (") + step +
           "): " + std::strerror(err);
}

}  // namespace

#ifdef __linux__

Outcome<bool> peer_is_own_user(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return Outcome<bool>::failure(FailureKind::network_error,
                                      failure_text("local address", errno));
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return Outcome<bool>::failure(FailureKind::network_error,
                                      failure_text("peer address", errno));
    // The family field sits at the front of any socket address, so this test holds even when a
    // longer IPv6 address was cut to fit.
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return Outcome<bool>::failure(FailureKind::network_error,
                                      "Cannot tell which account is connecting: not IPv4");

    const files::Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return Outcome<bool>::failure(FailureKind::network_error,
                                      failure_text("socket diagnostics", errno));

    // The client's own socket: its local end is our peer, its remote end is us.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    // Header and request go out as one message, so the length covers the whole struct. The fields
    // not set below stay zero from the initializer.
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // Ports and addresses are copied as they are, because both structures hold them in network
    // byte order. For a client on port 50000 and the service on 8123, the query has source 50000
    // and destination 8123, the reverse of our own view.
    query.request.id.idiag_sport = peer.sin_port;
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // The kernel's cookie for the client's socket is not known here, so the lookup is told not to
    // compare it.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    // The port id left at zero addresses the message to the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return Outcome<bool>::failure(FailureKind::network_error,
                                      failure_text("socket diagnostics query", errno));

    // Aligned because the bytes are read in place as netlink headers.
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    // A signal can interrupt the wait; only that case is tried again.
    do {
        n = ::recv(diag.get(), answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Outcome<bool>::failure(FailureKind::network_error,
                                      failure_text("socket diagnostics answer", errno));
    auto* message = reinterpret_cast<nlmsghdr*>(answer);
    int left = static_cast<int>(n);
    for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(message));
            // Netlink carries errors as negative errno values. ENOENT means no such socket, which
            // is an answer of "not ours" and not a failure; the others are negated for the text.
            if (error->error == -ENOENT)
                return Outcome<bool>::success(false);  // the client is gone already
            return Outcome<bool>::failure(FailureKind::network_error,
                                          failure_text("socket diagnostics", -error->error));
        }
        // The length is checked before the payload is read as inet_diag_msg. If no message passes,
        // the loop ends and the function reports failure.
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The lookup can fall back to a listening socket on the peer's port; only the
        // socket that matches both ends counts. A closed (orphaned or timed-wait)
        // socket reports no inode and user 0: it is nobody's.
        const bool same_ends = socket->id.idiag_sport == peer.sin_port &&
                               socket->id.idiag_dport == local.sin_port &&
                               socket->id.idiag_src[0] == peer.sin_addr.s_addr &&
                               socket->id.idiag_dst[0] == local.sin_addr.s_addr;
        return Outcome<bool>::success(same_ends && socket->idiag_inode != 0 &&
                                      socket->idiag_uid == ::geteuid());
    }
    return Outcome<bool>::failure(FailureKind::network_error,
                                  "Cannot tell which account is connecting: no answer");
}

#else

Outcome<bool> peer_is_own_user(int) {
    return Outcome<bool>::failure(FailureKind::network_error,
                                  failure_text("not supported on this system", ENOSYS));
}

#endif

}  // namespace tunvera::app
