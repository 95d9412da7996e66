#include "network/PeerCheck.h"

#include <atomic>

#include "foundation/Log.h"
#include "foundation/Transcript.h"
#include "platform/LoopbackPeer.h"

namespace gatemoor {
namespace {

std::atomic<bool> gUnknownReported{false};

void Record(std::string_view service, const std::string& text, std::uint8_t level) {
    try {
        WriteLog(service, text, level, level >= 10);
    } catch (const std::exception& error) {
        (void)Transcript(std::string(service), std::string("activity log: ") + error.what(), 10,
                         true);
    }
}

TPeerVerdict Verdict(const platform::TPeerUser& peer, std::string_view service) {
    switch (peer.status) {
        case platform::TPeerUserStatus::Found:
            if (peer.uid == platform::OwnUserId()) return TPeerVerdict::Serve;
            Record(service,
                   "Connection of another user (uid " + std::to_string(peer.uid) +
                       ") closed: only the programs of the user who runs Gatemoor are served",
                   10);
            return TPeerVerdict::Refuse;
        case platform::TPeerUserStatus::Gone:
            return TPeerVerdict::Refuse;
        case platform::TPeerUserStatus::Unknown:
            break;
    }
    if (!gUnknownReported.exchange(true))
        Record(service,
               "The user behind local connections cannot be determined (" + peer.why +
                   "): every connection is served, and links are checked by their tokens alone",
               10);
    return TPeerVerdict::Serve;
}

}  // namespace

TPeerVerdict CheckLocalPeer(int socket, std::string_view service) {
    return Verdict(platform::LoopbackPeerUser(socket), service);
}

TPeerVerdict CheckLocalPeer(const sockaddr_in& peer, const sockaddr_in& local,
                            std::string_view service) {
    return Verdict(platform::LoopbackPeerUser(peer, local), service);
}

}  // namespace gatemoor
