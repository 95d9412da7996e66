// The redirection library, preloaded into the user's programs. It hooks connect():
// a TCP connect to a POP3 port (110, or 995 for POP3 over TLS) is announced to
// Gatemoor's main window, which may rewrite the shared redirect address so that the connection goes to its POP3 proxy. Every
// other connect goes straight to the real one. Whatever goes wrong, the original
// connection goes ahead unchanged.
//
// A connection that Gatemoor was meant to screen but that goes straight to its server
// (nobody answered in time, or no Gatemoor runs) is counted in the shared block, where
// the program finds it and tells the user.
//
// Built without the C++ library (no exceptions, no run-time type information, nothing
// allocated), so that loading it costs a foreign program next to nothing.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/WindowBusWire.h"
#include "redirect/LspDecision.h"
#include "redirect/LspShared.h"
#include "redirect/SessionPreload.h"

#ifndef GATEMOOR_LSP_VERSION
#define GATEMOOR_LSP_VERSION 6
#endif

#define GATEMOOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace gatemoor::redirect {
namespace {

namespace wire = platform::wire;

constexpr std::uint32_t kWmUser = 0x400;
constexpr std::uint32_t kAnnounce = kWmUser + 121;
constexpr std::uint32_t kConfirmIntercept = kWmUser + 174;
constexpr char kMainWindowClass[] = "TMainVornForm";

// How long one connect may wait for the lock and the main window's answer together.
// A main program that is busy or hung costs a connect at most this once.
constexpr int kAnnounceTimeoutMs = 3000;
// How long the confirmation post may wait for room in the main window's queue.
constexpr int kConfirmPostWaitMs = 100;

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);
std::atomic<ConnectFunction> gRealConnect{nullptr};

ConnectFunction ResolveRealConnect() {
    auto real = reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
    if (real) gRealConnect.store(real, std::memory_order_relaxed);
    return real;
}

__attribute__((constructor)) void ResolveAtLoad() {
    ResolveRealConnect();
}

int RealConnect(int fd, const sockaddr* address, socklen_t length) {
    ConnectFunction real = gRealConnect.load(std::memory_order_relaxed);
    // A connect from another library's constructor may come before ours has run.
    if (__builtin_expect(real == nullptr, 0)) real = ResolveRealConnect();
    if (real) return real(fd, address, length);
    return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

bool IsTcpSocket(int fd) {
    int type = 0;
    int protocol = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    size = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) return false;
    constexpr int kMultipathTcp = 262;  // IPPROTO_MPTCP: TCP to the peer all the same
    return protocol == IPPROTO_TCP || protocol == kMultipathTcp;
}

// A connect on a socket that is connecting or connected already: programs that poll a
// non-blocking connect by calling connect again (Qt does) get the system's answer for
// the connection under way, which was announced the first time.
bool AlreadyConnecting(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state != TCP_CLOSE;
}

bool FindMainWindow(wire::FoundWindow& window) {
    char folder[wire::kPathCapacity];
    return wire::BusFolder(folder, sizeof folder, false) &&
           wire::FindNewestWindow(folder, kMainWindowClass, {}, window);
}

// Connects the socket where the answer says, in the socket's own family. False when the
// redirect cannot be set up; the caller then connects to the original destination.
bool ConnectRedirected(int fd, int family, const Redirection& where, int& result) {
    if (family == AF_INET) {
        if (where.bindSource) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = where.sourceIpv4;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return false;
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = where.connectPort;
        target.sin_addr.s_addr = where.connectIpv4;
        result = RealConnect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
        return true;
    }
    auto mapped = [](std::uint32_t ipv4, std::uint16_t port) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = port;
        address.sin6_addr.s6_addr[10] = 0xFF;
        address.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(&address.sin6_addr.s6_addr[12], &ipv4, sizeof ipv4);
        return address;
    };
    if (where.bindSource) {
        sockaddr_in6 source = mapped(where.sourceIpv4, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return false;
    }
    sockaddr_in6 target = mapped(where.connectIpv4, where.connectPort);
    result = RealConnect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    return true;
}

// Asks the main window where this connect goes. `answered`: whether the answer came
// in time; without it the connection goes straight to its server.
Redirection Announce(SharedBlock& block, const wire::FoundWindow& window, std::uint32_t self,
                     std::uint32_t ipv4, std::uint16_t port, bool& answered) {
    answered = false;
    const std::int64_t deadline = wire::MonotonicMs() + kAnnounceTimeoutMs;
    if (!LockShared(block, deadline)) return {};
    unsigned char announced[16];
    unsigned char answer[16];
    MakeRedirectAddress(ipv4, ntohs(port), announced);
    std::memcpy(block.redirectAddress, announced, sizeof announced);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t left = deadline - wire::MonotonicMs();
    std::int64_t result = 0;
    answered = left > 0 &&
               wire::SendFrame(window.endpointPath, window.descriptor.processId,
                               wire::MakeFrame(wire::kKindSend, kAnnounce, self,
                                               static_cast<std::int64_t>(ipv4)),
                               static_cast<int>(left), result);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(answer, block.redirectAddress, sizeof answer);
    UnlockShared(block);
    return EvaluateAnswer(announced, answer, answered);
}

// Where a POP3 connect goes, and whether going straight to the server there is a
// step-aside: a connection that Gatemoor was meant to screen and did not see.
struct Route {
    Redirection where;
    bool stepAside = false;
    StepAsideReason reason = StepAsideReason::NotRunning;
};

Route StepAsideFor(StepAsideReason reason) {
    Route route;
    route.stepAside = true;
    route.reason = reason;
    return route;
}

Route Decide(int fd, std::uint32_t ipv4, std::uint16_t port, SharedBlock*& block) {
    // 0.0.0.0 is the main program's own interception check, never a mail connection.
    const bool check = ipv4 == 0 && port == htons(kPop3Port);
    const auto self = static_cast<std::uint32_t>(::getpid());
    block = MapSharedBlock(false);
    // The program's own connects (its proxy's, to the servers) go straight, whatever the
    // socket: known first, they cost no look at the socket.
    if (!check && block && IsThisRecordedProgram(*block, self)) return {};
    if (!IsTcpSocket(fd) || AlreadyConnecting(fd)) return {};
    if (!block) {
        if (check) return {};
        // No Gatemoor has run since the machine started: the block is made only to count
        // this connection, for the program's next start to report.
        block = MapSharedBlock(true);
        return StepAsideFor(StepAsideReason::NotRunning);
    }
    // The program publishes its own id; a process that got the id of one that ended is
    // somebody else, whatever the block still says.
    const bool recorded =
        std::atomic_ref<std::uint32_t>(block->programProcessId).load(std::memory_order_acquire) ==
        self;
    const bool reused = recorded && !IsThisRecordedProgram(*block, self);
    const bool own = recorded && !reused;
    const bool ignored =
        !reused &&
        std::atomic_ref<std::uint32_t>(block->ignoreProcessId).load(std::memory_order_relaxed) ==
            self;
    // The program's own connects (its proxy's, to the servers) are never announced; its
    // interception check is confirmed even while it is the ignored process.
    if (!check && (own || ignored)) return {};
    wire::FoundWindow window;
    if (!FindMainWindow(window)) {
        if (check) return {};
        return StepAsideFor(ProgramRunning(*block) ? StepAsideReason::NoWindow
                                                   : StepAsideReason::NotRunning);
    }
    if (check)
        (void)wire::PostFrame(window.endpointPath, window.descriptor.processId,
                              wire::MakeFrame(wire::kKindPost, kConfirmIntercept, 0, 0),
                              kConfirmPostWaitMs);
    if (ignored) return {};
    bool answered = false;
    Route route;
    route.where = Announce(*block, window, self, ipv4, port, answered);
    if (!answered && !check) return StepAsideFor(StepAsideReason::NoAnswer);
    return route;
}

// The slow path: a connect to a POP3 port.
int AnnounceAndConnect(int fd, const sockaddr* address, socklen_t length, std::uint32_t ipv4,
                       std::uint16_t port) {
    const int savedErrno = errno;
    SharedBlock* block = nullptr;
    Route route = Decide(fd, ipv4, port, block);
    errno = savedErrno;
    int result = 0;
    if (route.where.redirect) {
        if (ConnectRedirected(fd, address->sa_family, route.where, result)) return result;
        // Redirected, but the program had bound its socket itself (0.0.0.0 is only the
        // interception check).
        if (ipv4 != 0) route = StepAsideFor(StepAsideReason::NotRedirectable);
    }
    if (route.stepAside && block) RecordStepAside(*block, route.reason, ipv4, ntohs(port));
    errno = savedErrno;
    return RealConnect(fd, address, length);
}

// The canonical path of this library, as the session preload names it.
bool OwnPath(char* out) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || !info.dli_fname) return false;
    return ::realpath(info.dli_fname, out) != nullptr;
}

}  // namespace
}  // namespace gatemoor::redirect

using namespace gatemoor::redirect;

GATEMOOR_EXPORT int connect(int fd, const sockaddr* address, socklen_t length) {
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    if (__builtin_expect(!IsPop3Destination(address, length, ipv4, port), 1))
        return RealConnect(fd, address, length);
    return AnnounceAndConnect(fd, address, length, ipv4, port);
}

GATEMOOR_EXPORT std::int32_t Version() {
    return GATEMOOR_LSP_VERSION;
}

// The shared block is made here at the latest, so the program learns at start whether
// interception can work at all: the version when it can, 0 when not.
GATEMOOR_EXPORT std::int32_t ConfirmCurrentVersion() {
    return MapSharedBlock(true, true) ? GATEMOOR_LSP_VERSION : 0;
}

GATEMOOR_EXPORT unsigned char VornInstalled() {
    char own[PATH_MAX];
    char named[PATH_MAX];
    char resolved[PATH_MAX];
    if (!OwnPath(own) || !ReadPreloadEntry(named, sizeof named)) return 0;
    return ::realpath(named, resolved) != nullptr && std::strcmp(resolved, own) == 0 ? 1 : 0;
}

GATEMOOR_EXPORT std::int32_t InstallVorn() {
    char own[PATH_MAX];
    return OwnPath(own) && WritePreloadEntry(own) ? 1 : 0;
}

GATEMOOR_EXPORT std::int32_t UninstallVorn(std::int32_t /*always 1*/) {
    return RemovePreloadEntry() ? 1 : 0;
}

GATEMOOR_EXPORT void* GetRedirect_addr() {
    SharedBlock* block = MapSharedBlock(true, true);
    return block ? block->redirectAddress : nullptr;
}

GATEMOOR_EXPORT std::uint32_t* GetIgnore_Pid() {
    SharedBlock* block = MapSharedBlock(true, true);
    return block ? &block->ignoreProcessId : nullptr;
}
