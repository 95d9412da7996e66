// What the redirection tests share: running a program while the event loop turns (so
// that a window on the bus in this process answers it), loopback listeners, and a
// shared block of this test program's own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redirect/LspShared.h"

extern char** environ;

namespace gatemoor::test {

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

struct ProgramRun {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Runs a program to its end (at most `limit`), turning the event loop meanwhile.
// `environment` entries "NAME=value" are added to this process's environment.
inline ProgramRun RunProgram(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ProgramRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& extra : environment) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    while (open) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
            else open = false;
        }
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
