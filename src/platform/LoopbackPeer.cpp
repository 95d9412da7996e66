#include "platform/LoopbackPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gatemoor::platform {
namespace {

// TCP states as the kernel numbers them: a socket in one of these is one end of a live
// connection. Listening (10), closed (7), time-wait (6) and the request socket of a
// connection still being set up (12) are never a peer.
bool IsConnectedState(unsigned state) {
    switch (state) {
        case 1:   // established
        case 2:   // SYN sent
        case 4:   // FIN wait 1
        case 5:   // FIN wait 2
        case 8:   // close wait
        case 9:   // last ACK
        case 11:  // closing
            return true;
        default:
            return false;
    }
}

// Both ends of the connection as the socket sees them.
struct TEnds {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int family = 0;
};

// 0, or the error that kept the ends from being read.
int EndsOf(int fd, TEnds& ends) {
    socklen_t size = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &size) != 0) return errno;
    size = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &size) != 0) return errno;
    ends.family = ends.local.ss_family;
    if ((ends.family != AF_INET && ends.family != AF_INET6) || ends.peer.ss_family != ends.family)
        return EAFNOSUPPORT;
    return 0;
}

// The port (network order) and the address as four 32-bit words in network order.
void Parts(const sockaddr_storage& address, std::uint16_t& port, std::uint32_t words[4]) {
    words[0] = words[1] = words[2] = words[3] = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        words[0] = v4.sin_addr.s_addr;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, 16);
    }
}

TPeerUser Unknown(std::string why) {
    return TPeerUser{TPeerUserStatus::Unknown, 0, std::move(why)};
}

TPeerUser Gone() {
    return TPeerUser{TPeerUserStatus::Gone, 0, "the other end has gone"};
}

// A thread's socket to the kernel's diagnostics, kept for the thread's life: a server
// asks once for every connection it accepts. Dropped after a failure, made anew at the
// next query.
class TDiagnosticsSocket {
public:
    ~TDiagnosticsSocket() { Drop(); }
    int Get() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint32_t NextSequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

thread_local TDiagnosticsSocket tDiagnostics;

// Answers that a kept socket may still hold from an earlier query are passed over; more
// than this many is no answer.
constexpr int kMaxStaleAnswers = 4;

// One exact query: the socket whose own end is the peer's and whose other end is ours.
TPeerUser BySocketDiagnostics(const TEnds& ends) {
    const int nl = tDiagnostics.Get();
    if (nl < 0) return Unknown(std::string("socket diagnostics: ") + std::strerror(errno));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    const std::uint32_t sequence = tDiagnostics.NextSequence();
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    std::uint16_t peerPort = 0;
    std::uint16_t localPort = 0;
    std::uint32_t peerWords[4];
    std::uint32_t localWords[4];
    Parts(ends.peer, peerPort, peerWords);
    Parts(ends.local, localPort, localWords);
    message.request.id.idiag_sport = peerPort;
    message.request.id.idiag_dport = localPort;
    std::memcpy(message.request.id.idiag_src, peerWords, sizeof peerWords);
    std::memcpy(message.request.id.idiag_dst, localWords, sizeof localWords);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        const int error = errno;
        tDiagnostics.Drop();
        return Unknown(std::string("socket diagnostics: ") + std::strerror(error));
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received = -1;
    for (int stale = 0; stale <= kMaxStaleAnswers; ++stale) {
        received = ::recv(nl, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 || static_cast<std::size_t>(received) < sizeof(nlmsghdr) ||
            reinterpret_cast<const nlmsghdr*>(buffer)->nlmsg_seq == sequence)
            break;
        received = -1;
        errno = EPROTO;
    }
    if (received < 0) {
        const int error = errno;
        tDiagnostics.Drop();
        return Unknown(std::string("socket diagnostics: ") + std::strerror(error));
    }
    auto size = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (failure->error == -ENOENT) return Gone();
            return Unknown(std::string("socket diagnostics: ") + std::strerror(-failure->error));
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel falls back to listeners when the connection is gone: only the very
        // socket asked for counts.
        if (found->id.idiag_sport != peerPort || found->id.idiag_dport != localPort ||
            std::memcmp(found->id.idiag_src, peerWords, sizeof peerWords) != 0 ||
            std::memcmp(found->id.idiag_dst, localWords, sizeof localWords) != 0 ||
            !IsConnectedState(found->idiag_state))
            return Gone();
        return TPeerUser{TPeerUserStatus::Found, found->idiag_uid, {}};
    }
    return Unknown("socket diagnostics: no answer");
}

// An address and port as /proc/net/tcp writes them: each 32-bit word of the address in
// this machine's byte order, then the port, in upper-case hex.
std::string ProcText(const sockaddr_storage& address) {
    std::uint16_t port = 0;
    std::uint32_t words[4];
    Parts(address, port, words);
    char text[48];
    if (address.ss_family == AF_INET)
        std::snprintf(text, sizeof text, "%08X:%04X", words[0], ntohs(port));
    else
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                      words[3], ntohs(port));
    return text;
}

TPeerUser ByProcNetTcp(const TEnds& ends) {
    const char* table = ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::ifstream in(table);
    if (!in) return Unknown(std::string(table) + ": " + std::strerror(errno));
    const std::string peer = ProcText(ends.peer);
    const std::string local = ProcText(ends.local);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits;
        std::uint32_t uid = 0;
        if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (own != peer || other != local) continue;
        if (!IsConnectedState(static_cast<unsigned>(std::stoul(state, nullptr, 16)))) return Gone();
        return TPeerUser{TPeerUserStatus::Found, uid, {}};
    }
    return Gone();
}

TPeerUser OwnerOf(const TEnds& ends, TPeerLookup how) {
    if (how == TPeerLookup::ProcNetTcp) return ByProcNetTcp(ends);
    TPeerUser found = BySocketDiagnostics(ends);
    if (found.status != TPeerUserStatus::Unknown || how == TPeerLookup::SocketDiagnostics)
        return found;
    TPeerUser fallback = ByProcNetTcp(ends);
    if (fallback.status == TPeerUserStatus::Unknown) fallback.why = found.why + "; " + fallback.why;
    return fallback;
}

}  // namespace

TPeerUser LoopbackPeerUser(int connectedSocket, TPeerLookup how) {
    TEnds ends;
    if (const int error = EndsOf(connectedSocket, ends); error != 0) {
        // A socket whose peer went before it was looked at has no peer name any more.
        if (error == ENOTCONN) return Gone();
        return Unknown(std::string("the connection's addresses: ") + std::strerror(error));
    }
    return OwnerOf(ends, how);
}

TPeerUser LoopbackPeerUser(const sockaddr_in& peer, const sockaddr_in& local) {
    TEnds ends;
    std::memcpy(&ends.peer, &peer, sizeof peer);
    std::memcpy(&ends.local, &local, sizeof local);
    ends.family = AF_INET;
    return OwnerOf(ends, TPeerLookup::Automatic);
}

std::uint32_t OwnUserId() {
    // This program never changes the user it acts as.
    static const auto own = static_cast<std::uint32_t>(::geteuid());
    return own;
}

}  // namespace gatemoor::platform
