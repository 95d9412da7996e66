// The second wall of the report service and the POP3 proxy: every local account can
// connect to 127.0.0.1, so each accepted connection is served only when the user who runs
// the program owns its other end. Connections of others are closed without a word;
// where this machine cannot tell who connected, the service goes on with its other
// checks (the report service's link tokens) and the log says why, once.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

namespace gatemoor {

enum class TPeerVerdict {
    Serve,   // the user's own program, or nobody can tell
    Refuse,  // another user's, or a connection already gone
};

// Decides for the accepted connection `socket` of `service` (the activity log's service
// name). A refusal of another user's connection is written to the activity log (whose
// coalescing keeps a flood of them to a few lines).
[[nodiscard]] TPeerVerdict CheckLocalPeer(int socket, std::string_view service);
// The same for an accepted IPv4 connection whose ends are known (accept's peer, the
// listener's address), without asking the socket for them.
[[nodiscard]] TPeerVerdict CheckLocalPeer(const sockaddr_in& peer, const sockaddr_in& local,
                                          std::string_view service);

}  // namespace gatemoor
