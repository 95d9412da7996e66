// Who is at the other end of a loopback connection, by both of the kernel's ways of
// telling, and what the report service and the POP3 proxy do with a connection of
// another local user: close it without a word, and say so in the activity log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Application.h"
#include "foundation/Log.h"
#include "network/HttpTestClient.h"
#include "network/MiniHttpServer.h"
#include "network/VornServer.h"
#include "platform/LoopbackPeer.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using platform::TPeerLookup;
using platform::TPeerUser;
using platform::TPeerUserStatus;

constexpr TPeerLookup kLookups[] = {TPeerLookup::SocketDiagnostics, TPeerLookup::ProcNetTcp};
// The third way: the ends given, as the proxy gives those accept and its listener told it.
constexpr const char* kLookupNames[] = {"socket diagnostics", "/proc/net/tcp", "ends given"};

// Every way of telling the owner of an accepted socket; the ends-given way for IPv4 only.
std::vector<TPeerUser> AllLookups(int fd) {
    std::vector<TPeerUser> users;
    for (TPeerLookup how : kLookups)
        users.push_back(platform::LoopbackPeerUser(fd, how));
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && size == sizeof peer &&
        peer.sin_family == AF_INET) {
        size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
            users.push_back(platform::LoopbackPeerUser(peer, local));
    }
    return users;
}

// A client in another process: connects, sends `request`, then reads until the server
// closes or `waitSeconds` pass. Prints "CLOSED" or "OPEN" and the bytes it got.
const char* const kClientScript =
    "import socket, sys\n"
    "s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)\n"
    "s.sendall(sys.argv[3].encode())\n"
    "s.settimeout(float(sys.argv[4]))\n"
    "data = b''\n"
    "state = 'OPEN'\n"
    "try:\n"
    "    while True:\n"
    "        chunk = s.recv(65536)\n"
    "        if not chunk:\n"
    "            state = 'CLOSED'\n"
    "            break\n"
    "        data += chunk\n"
    "except socket.timeout:\n"
    "    pass\n"
    "except ConnectionResetError:\n"
    "    state = 'CLOSED'\n"
    "sys.stdout.write(state + ' ' + str(len(data)) + '\\n')\n";

std::vector<std::string> Client(const std::string& address, int port, const std::string& request,
                                double waitSeconds) {
    // The system's Python: one of root's own may lie where another user cannot read.
    return {"/usr/bin/python3", "-c", kClientScript, address, std::to_string(port), request,
            std::to_string(waitSeconds)};
}

// Looks at each connection as it is accepted, by both ways, and closes it.
struct Looker {
    QTcpServer server;
    std::vector<std::vector<TPeerUser>> seen;

    bool Listen(const QHostAddress& address) {
        if (!server.listen(address, 0)) return false;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                seen.push_back(AllLookups(static_cast<int>(socket->socketDescriptor())));
                socket->abort();
                socket->deleteLater();
            }
        });
        return true;
    }
};

TEST(LoopbackPeer, OwnConnectionsOverIpv4AndIpv6) {
    for (const QHostAddress& address :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        SCOPED_TRACE(address.toString().toStdString());
        Looker looker;
        if (!looker.Listen(address)) {
            ASSERT_NE(address, QHostAddress(QHostAddress::LocalHost));
            continue;  // a machine without IPv6 loopback
        }
        QTcpSocket client;
        client.connectToHost(address, looker.server.serverPort());
        ASSERT_TRUE(test::WaitUntil([&] { return !looker.seen.empty(); }));
        const bool ipv4 = address == QHostAddress(QHostAddress::LocalHost);
        ASSERT_EQ(looker.seen[0].size(), std::size(kLookups) + (ipv4 ? 1 : 0));
        for (std::size_t i = 0; i < looker.seen[0].size(); ++i) {
            SCOPED_TRACE(kLookupNames[i]);
            EXPECT_EQ(looker.seen[0][i].status, TPeerUserStatus::Found) << looker.seen[0][i].why;
            EXPECT_EQ(looker.seen[0][i].uid, platform::OwnUserId());
        }
    }
}

TEST(LoopbackPeer, AConnectionResetBeforeItWasLookedAtIsGone) {
    // Plain sockets: the server's side is looked at as the servers do, before anything
    // else has read it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 5), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    ASSERT_GE(accepted, 0);
    for (std::size_t i = 0; i < std::size(kLookups); ++i) {
        SCOPED_TRACE(kLookupNames[i]);
        const TPeerUser user = platform::LoopbackPeerUser(accepted, kLookups[i]);
        EXPECT_EQ(user.status, TPeerUserStatus::Gone) << user.why;
    }
    // Given the ends accept told, the reset connection is no more found.
    const TPeerUser given = platform::LoopbackPeerUser(peer, address);
    EXPECT_EQ(given.status, TPeerUserStatus::Gone) << given.why;
    ::close(accepted);
    ::close(listener);
}

TEST(LoopbackPeer, AnotherUsersConnectionIsTheirs) {
    if (const std::string why = test::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Looker looker;
    ASSERT_TRUE(looker.Listen(QHostAddress(QHostAddress::LocalHost)));
    const test::ProgramRun run = test::RunProgram(
        test::AsOtherUser(Client("127.0.0.1", looker.server.serverPort(), "", 5)), 20000);
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.output << run.errors;
    ASSERT_EQ(looker.seen.size(), 1u);
    ASSERT_EQ(looker.seen[0].size(), std::size(kLookupNames));
    for (std::size_t i = 0; i < looker.seen[0].size(); ++i) {
        SCOPED_TRACE(kLookupNames[i]);
        EXPECT_EQ(looker.seen[0][i].status, TPeerUserStatus::Found) << looker.seen[0][i].why;
        EXPECT_EQ(looker.seen[0][i].uid, test::OtherUserId());
    }
}

// --- the servers ----------------------------------------------------------------------

class PageConnection : public TMiniHttpServerSpawnedSocket {
public:
    using TMiniHttpServerSpawnedSocket::TMiniHttpServerSpawnedSocket;
    void HandleRequest(const std::string&, const std::string&, const std::vector<std::string>&,
                       const std::vector<std::string>&) override {
        SendResponse(200, "private page", false, "text/plain");
    }
};

class PageServer : public TMiniHttpServer {
protected:
    std::unique_ptr<TMiniHttpServerSpawnedSocket> CreateConnection(QTcpSocket* socket) override {
        return std::make_unique<PageConnection>(*this, socket);
    }
};

class GreetingConnection : public TVornServerSpawnedSocket {
public:
    using TVornServerSpawnedSocket::TVornServerSpawnedSocket;

protected:
    void ProcessLine(const std::string&) override {}
};

class GreetingServer : public TVornServer {
public:
    GreetingServer() {
        SetPort(0);
        SetBanner("+OK private greeting");
        SetTranscriptFileName("GreetingServer");
    }
    ~GreetingServer() override { DestroyConnections(); }

protected:
    std::unique_ptr<TVornServerSpawnedSocket> CreateConnection(
        std::unique_ptr<TStreamSocket>&& socket) override {
        return std::make_unique<GreetingConnection>(*this, std::move(socket));
    }
};

std::string ActivityLog() {
    FlushLog();
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(LogFolder(), error))
        text += test::ReadFile(entry.path().string());
    return text;
}

TEST(LocalPeerServers, AnotherUsersConnectionsAreClosedWithoutAWord) {
    if (const std::string why = test::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    LogModuleStart();
    PageServer pages;
    pages.SetPort(0);
    ASSERT_TRUE(pages.SetActive(true));
    GreetingServer greetings;
    greetings.SetActive(true);
    struct Case {
        const char* name;
        int port;
        std::string request;
        std::string ownAnswer;
        std::function<int()> held;
    };
    const Case cases[] = {
        {"report service", pages.ListeningPort(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "private page", [&] { return pages.ActiveConnections(); }},
        {"POP3 proxy", greetings.Port(), "", "+OK private greeting",
         [&] { return greetings.ActiveConnections(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramRun other =
            test::RunProgram(test::AsOtherUser(Client("127.0.0.1", c.port, c.request, 3)), 20000);
        ASSERT_TRUE(other.finished && other.exitCode == 0) << other.output << other.errors;
        EXPECT_EQ(other.output, "CLOSED 0\n");
        EXPECT_EQ(c.held(), 0);
        // The user's own program, the same way, is answered.
        test::HttpTestClient own;
        ASSERT_TRUE(own.Connect(c.port));
        own.Send(c.request);
        ASSERT_TRUE(test::WaitUntil([&] {
            return own.Socket().bytesAvailable() >= static_cast<qint64>(c.ownAnswer.size()) ||
                   !own.Connected();
        }));
        const QByteArray answer = own.Socket().readAll();
        EXPECT_NE(answer.toStdString().find(c.ownAnswer), std::string::npos);
    }
    const std::string log = ActivityLog();
    EXPECT_NE(log.find("Connection of another user (uid " + std::to_string(test::OtherUserId()) +
                       ") closed"),
              std::string::npos)
        << log;
    LogModuleEnd();
}

}  // namespace
}  // namespace gatemoor
