#include "network/StreamSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "support/EventLoopWait.h"

namespace gatemoor {
namespace {

using test::Spin;
using test::WaitUntil;

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 and a port of the system's choice.
struct Listener {
    explicit Listener(int backlog = 4) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd, backlog);
        port = PortOf(fd);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// What the socket reported.
struct Seen {
    std::string received;
    int connected = 0;
    int written = 0;
    int disconnected = 0;
    std::vector<int> failures;
};

TStreamSocket::THandlers Recording(Seen& seen) {
    TStreamSocket::THandlers handlers;
    handlers.received = [&seen](std::string_view bytes) { seen.received.append(bytes); };
    handlers.connected = [&seen] { ++seen.connected; };
    handlers.written = [&seen] { ++seen.written; };
    handlers.disconnected = [&seen] { ++seen.disconnected; };
    handlers.failed = [&seen](int error) { seen.failures.push_back(error); };
    return handlers;
}

// An accepted connection on a TStreamSocket, and its other end as a plain descriptor.
struct Connection {
    explicit Connection(int bufferBytes = 0) {
        peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bufferBytes > 0)
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        const sockaddr_in address = Loopback(listener.port);
        EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&from), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (bufferBytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        socket.SetHandlers(Recording(seen));
        socket.Adopt(fd, from, Loopback(listener.port));
    }
    ~Connection() {
        if (peer >= 0) ::close(peer);
    }
    // Reads what has arrived at the peer, without waiting.
    std::string PeerReads() {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    Listener listener;
    int peer = -1;
    Seen seen;
    TStreamSocket socket;
};

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

TEST(StreamSocketTest, BytesInBothDirectionsAndTheAddressesOfTheEnds) {
    Connection c;
    EXPECT_EQ(ntohs(c.socket.LocalAddress().sin_port), c.listener.port);
    EXPECT_EQ(ntohs(c.socket.PeerAddress().sin_port), PortOf(c.peer));
    ASSERT_EQ(::send(c.peer, "USER a\r\n", 8, 0), 8);
    ASSERT_TRUE(WaitUntil([&] { return c.seen.received == "USER a\r\n"; }));
    EXPECT_EQ(c.socket.Write("+OK\r\n"), 5) << "the kernel takes a small answer at once";
    EXPECT_EQ(c.socket.BytesToWrite(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return c.PeerReads() == "+OK\r\n"; }));
    EXPECT_EQ(c.seen.written, 0) << "nothing was queued, so nothing is reported gone";
}

TEST(StreamSocketTest, AFullSendBufferDrainsLaterInOrder) {
    Connection c(16 * 1024);
    const std::string first = Pattern(4 * 1024 * 1024);
    const long long taken = c.socket.Write(first);
    ASSERT_GE(taken, 0);
    EXPECT_LT(taken, static_cast<long long>(first.size())) << "the fixture must fill the buffers";
    EXPECT_EQ(c.socket.BytesToWrite(), first.size() - static_cast<std::size_t>(taken));
    // Written while the first waits: queued behind it, not sent ahead of it.
    EXPECT_EQ(c.socket.Write("TAIL"), 0);
    std::string arrived;
    ASSERT_TRUE(WaitUntil(
        [&] {
            arrived += c.PeerReads();
            return arrived.size() >= first.size() + 4;
        },
        20000));
    EXPECT_TRUE(arrived == first + "TAIL") << "the bytes arrived changed or out of order";
    EXPECT_EQ(c.socket.BytesToWrite(), 0u);
    EXPECT_GT(c.seen.written, 0);
    EXPECT_TRUE(c.seen.failures.empty());
    EXPECT_EQ(c.seen.disconnected, 0);
}

TEST(StreamSocketTest, APeerThatClosesMidSendEndsTheConnectionOnceWithoutAFailure) {
    Connection c(16 * 1024);
    ASSERT_LT(c.socket.Write(Pattern(4 * 1024 * 1024)), 4 * 1024 * 1024);
    // Unread bytes make the close a reset.
    ASSERT_EQ(::send(c.peer, "x", 1, 0), 1);
    ::close(c.peer);
    c.peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return c.seen.disconnected > 0; }));
    Spin(50);
    EXPECT_EQ(c.seen.disconnected, 1);
    EXPECT_TRUE(c.seen.failures.empty()) << "a peer that goes is an end, not an error";
    EXPECT_EQ(c.socket.State(), TStreamSocket::TState::Unconnected);
    EXPECT_EQ(c.socket.BytesToWrite(), 0u);
    EXPECT_EQ(c.socket.Write("late"), -1);
}

TEST(StreamSocketTest, AnEndWithBytesStillQueuedSendsThemBeforeItIsReported) {
    Connection c(16 * 1024);
    const std::string answer = Pattern(2 * 1024 * 1024);
    ASSERT_LT(c.socket.Write(answer), static_cast<long long>(answer.size()));
    // The peer sends its last command and closes its side, then reads.
    ASSERT_EQ(::send(c.peer, "QUIT\r\n", 6, 0), 6);
    ASSERT_EQ(::shutdown(c.peer, SHUT_WR), 0);
    ASSERT_TRUE(WaitUntil([&] { return c.socket.State() == TStreamSocket::TState::Closing; }));
    EXPECT_EQ(c.seen.received, "QUIT\r\n");
    EXPECT_EQ(c.seen.disconnected, 0) << "reported while the queue still waits";
    std::string arrived;
    ASSERT_TRUE(WaitUntil(
        [&] {
            arrived += c.PeerReads();
            return c.seen.disconnected > 0 && arrived.size() >= answer.size();
        },
        20000));
    EXPECT_TRUE(arrived == answer);
    EXPECT_EQ(c.seen.disconnected, 1);
    EXPECT_TRUE(c.seen.failures.empty());
}

TEST(StreamSocketTest, AGracefulCloseWaitsForTheQueueAndAnAbortDoesNot) {
    struct Case {
        const char* name;
        bool abort;
        bool allArrives;
    };
    for (const Case& test : {Case{"disconnect", false, true}, Case{"abort", true, false}}) {
        SCOPED_TRACE(test.name);
        Connection c(16 * 1024);
        const std::string answer = Pattern(1024 * 1024);
        ASSERT_LT(c.socket.Write(answer), static_cast<long long>(answer.size()));
        if (test.abort)
            c.socket.Abort();
        else
            c.socket.DisconnectFromHost();
        std::string arrived;
        bool ended = false;
        ASSERT_TRUE(WaitUntil(
            [&] {
                char buffer[65536];
                const ssize_t n = ::recv(c.peer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) arrived.append(buffer, static_cast<std::size_t>(n));
                ended = n == 0 || (n < 0 && errno == ECONNRESET);
                return ended;
            },
            20000));
        EXPECT_EQ(arrived == answer, test.allArrives);
        EXPECT_EQ(c.seen.disconnected, 1);
        EXPECT_EQ(c.socket.State(), TStreamSocket::TState::Unconnected);
    }
}

TEST(StreamSocketTest, WhileReadingIsOffThePeerWaitsInTheNetwork) {
    Connection c;
    c.socket.SetReading(false);
    ASSERT_EQ(::send(c.peer, "RETR 1\r\n", 8, 0), 8);
    Spin(50);
    EXPECT_EQ(c.seen.received, "");
    c.socket.SetReading(true);
    ASSERT_TRUE(WaitUntil([&] { return c.seen.received == "RETR 1\r\n"; }));
}

TEST(StreamSocketTest, ABigBurstArrivesWholeAndInOrder) {
    Connection c;
    const std::string burst = Pattern(3 * TStreamSocket::kReadBytes + 17);
    std::size_t sent = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (sent < burst.size()) {
            const ssize_t n =
                ::send(c.peer, burst.data() + sent, burst.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        return c.seen.received.size() >= burst.size();
    }));
    EXPECT_TRUE(c.seen.received == burst);
}

TEST(StreamSocketTest, AHandlerMayDestroyTheSocket) {
    Listener listener;
    struct Case {
        const char* name;
        bool onReceived;
    };
    for (const Case& test : {Case{"received", true}, Case{"disconnected", false}}) {
        SCOPED_TRACE(test.name);
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(listener.port);
        ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        auto socket = std::make_unique<TStreamSocket>();
        TStreamSocket::THandlers handlers;
        if (test.onReceived)
            handlers.received = [&](std::string_view) { socket.reset(); };
        else
            handlers.disconnected = [&] { socket.reset(); };
        socket->SetHandlers(std::move(handlers));
        socket->Adopt(fd, {}, {});
        // More than one read's worth, so that the socket would read again after the call.
        const std::string bytes = Pattern(2 * TStreamSocket::kReadBytes);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (!test.onReceived) ::close(peer);
        EXPECT_TRUE(WaitUntil([&] { return socket == nullptr; }));
        if (test.onReceived) ::close(peer);
    }
}

TEST(StreamSocketTest, ConnectOutcomesComeFromTheEventLoop) {
    Listener open;
    // A listener that accepts nothing and whose queue is full: further handshakes are
    // not answered, so a connect to it waits until its deadline.
    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(full.port);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    Spin(50);
    const int closedPort = [] {
        Listener gone;
        return gone.port;
    }();

    struct Case {
        const char* name;
        int port;
        int deadlineMs;
        bool connects;
        int error;
        const char* text;
    };
    for (const Case& test : {
             Case{"accepted", open.port, 5000, true, 0, ""},
             Case{"refused", closedPort, 5000, false, ECONNREFUSED, "Connection refused"},
             Case{"timed out", full.port, 300, false, ETIMEDOUT, "Connect timed out."},
         }) {
        SCOPED_TRACE(test.name);
        Seen seen;
        TStreamSocket socket;
        socket.SetHandlers(Recording(seen));
        QElapsedTimer clock;
        clock.start();
        socket.ConnectTo(Loopback(test.port), test.deadlineMs);
        EXPECT_EQ(seen.connected + static_cast<int>(seen.failures.size()), 0)
            << "an outcome reported from inside ConnectTo";
        ASSERT_TRUE(WaitUntil([&] { return seen.connected > 0 || !seen.failures.empty(); }));
        EXPECT_EQ(seen.connected, test.connects ? 1 : 0);
        EXPECT_EQ(socket.IsConnected(), test.connects);
        if (test.connects) {
            EXPECT_TRUE(seen.failures.empty());
            continue;
        }
        EXPECT_EQ(seen.failures, std::vector<int>{test.error});
        EXPECT_EQ(socket.ErrorText(), test.text);
        EXPECT_EQ(socket.State(), TStreamSocket::TState::Unconnected);
        EXPECT_EQ(seen.disconnected, 0) << "a connection that never was has no end to report";
        if (test.error == ETIMEDOUT) {
            EXPECT_GE(clock.elapsed(), test.deadlineMs - 20);
        }
    }
    for (const int fd : fillers)
        ::close(fd);
}

TEST(StreamSocketTest, AServerThatSpeaksFirstIsHeardOnlyAfterTheConnect) {
    Listener listener;
    std::vector<std::string> events;
    TStreamSocket socket;
    TStreamSocket::THandlers handlers;
    handlers.connected = [&] { events.emplace_back("connected"); };
    handlers.received = [&](std::string_view bytes) { events.emplace_back(bytes); };
    handlers.failed = [&](int) { events.emplace_back("failed"); };
    socket.SetHandlers(std::move(handlers));
    socket.ConnectTo(Loopback(listener.port), 5000);
    // The greeting is there before the event loop has run at all.
    const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::send(accepted, "+OK ready\r\n", 11, 0), 11);
    ASSERT_TRUE(WaitUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"connected", "+OK ready\r\n"}));
    ::close(accepted);
}

}  // namespace
}  // namespace gatemoor
