// What the redirection tests share: loopback listeners and a shared block of this test
// program's own. Programs run through test::RunProgram, whose event loop keeps a window
// on the bus in this process answering them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "redirect/LspShared.h"
#include "support/TestSupport.h"

namespace gatemoor::test {

// How long a program of these tests may run.
inline constexpr int kRunLimitMs = 20000;

// Every test program uses a shared block of its own, so that test programs running side
// by side (and a real Gatemoor) never meet.
inline const std::string& PrivateSharedBlockName() {
    static const std::string name = [] {
        std::string value = "/gatemoor-lsp-test-" + std::to_string(::getpid()) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        ::setenv("GATEMOOR_LSP_SHM", value.c_str(), 1);
        std::atexit([] { ::shm_unlink(std::getenv("GATEMOOR_LSP_SHM")); });
        return value;
    }();
    return name;
}

// A loopback address of this test program's own, for connects to port 110.
inline std::string PrivateLoopbackAddress() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(200 + pid % 50) + "." + std::to_string(pid / 50 % 250) + "." +
           std::to_string(pid / 12500 % 250 + 1);
}

// A listening TCP socket on a loopback address; port 0 picks a free one.
class Listener {
public:
    Listener(const std::string& address, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    [[nodiscard]] bool Listening() const { return fd_ >= 0; }
    [[nodiscard]] int Port() const { return port_; }
    // The peer addresses of every connection that has arrived ("a.b.c.d").
    std::vector<std::string> AcceptedPeers() {
        std::vector<std::string> peers;
        for (;;) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (fd < 0) break;
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            peers.emplace_back(text);
            ::close(fd);
        }
        return peers;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The IPv4 address of dotted text, in network order.
inline std::uint32_t Ipv4(const std::string& text) {
    in_addr address{};
    ::inet_pton(AF_INET, text.c_str(), &address);
    return address.s_addr;
}

inline std::string DottedText(std::uint32_t ipv4) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr address{ipv4};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace gatemoor::test
