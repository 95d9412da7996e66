// Who is at the other end of a loopback connection. Every local account can connect to
// 127.0.0.1, so the report service and the POP3 proxy ask the kernel which user owns the
// connecting socket and answer only the user who runs the program.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace gatemoor::platform {

enum class TPeerUserStatus {
    Found,    // `uid` owns the other end
    Gone,     // the other end is no longer there (closed, or only its time-wait remains)
    Unknown,  // this machine cannot tell: `why` says why
};

struct TPeerUser {
    TPeerUserStatus status = TPeerUserStatus::Unknown;
    std::uint32_t uid = 0;
    std::string why;
};

// How the owner is looked up: the kernel's socket diagnostics (NETLINK_SOCK_DIAG with
// INET_DIAG, one exact query), else the tables of /proc/net/tcp and tcp6.
enum class TPeerLookup { Automatic, SocketDiagnostics, ProcNetTcp };

// The owner of the other end of the accepted TCP connection `connectedSocket`, whose
// both ends are on this machine. Answers only for a socket that is connected there: a
// listener, a time-wait remnant or a socket of another connection is never taken for it.
[[nodiscard]] TPeerUser LoopbackPeerUser(int connectedSocket,
                                         TPeerLookup how = TPeerLookup::Automatic);

// The same for an accepted IPv4 connection whose ends the caller knows already: `peer` as
// accept gave it, `local` the address of the listener, which is bound to one address.
[[nodiscard]] TPeerUser LoopbackPeerUser(const sockaddr_in& peer, const sockaddr_in& local);

// The user this process acts as, to compare with.
[[nodiscard]] std::uint32_t OwnUserId();

}  // namespace gatemoor::platform
