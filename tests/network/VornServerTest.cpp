#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "network/VornServer.h"
#include "platform/SystemServices.h"
#include "support/EventLoopWait.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using test::Spin;
using test::WaitUntil;

struct LogEntry {
    std::string text;
    int detail;
    bool error;
};

// A connection that records its lines and answers a few test commands.
class TestConnection : public TVornServerSpawnedSocket {
public:
    TestConnection(TVornServer& server, std::unique_ptr<TStreamSocket>&& socket,
                   std::vector<std::string>& lines, bool suppressBanner, bool failClose)
        : TVornServerSpawnedSocket(server, std::move(socket)),
          lines_(lines),
          suppressBanner_(suppressBanner),
          failClose_(failClose) {}

protected:
    void ProcessLine(const std::string& line) override {
        lines_.push_back(line);
        if (line.starts_with("ECHO ")) SendLine(line.substr(5));
        if (line == "EMPTY") SendLine("");
        if (line == "ENDED") SendLine("done\r\n");
        if (line == "BYE") SignOff("Bye.");
        if (line == "CLOSE") CloseConnection();
        if (line.starts_with("FLOOD ")) {
            std::vector<std::string> many(std::stoul(line.substr(6)), std::string(1022, 'f'));
            SendLines(std::move(many), false);
        }
        if (line == "RAISE") throw std::runtime_error("raised by the test");
    }
    bool BeforeBanner(std::string& text) override {
        text += " (checked)";
        return !suppressBanner_;
    }
    void CloseSocket() override {
        if (failClose_) throw std::runtime_error("the socket would not close");
        TVornServerSpawnedSocket::CloseSocket();
    }

private:
    std::vector<std::string>& lines_;
    bool suppressBanner_;
    bool failClose_;
};

class TestServer : public TVornServer {
public:
    std::vector<std::string> lines;
    std::vector<LogEntry> log;
    bool suppressBanner = false;
    bool failClose = false;
    bool failFactory = false;

    TestServer() {
        SetPort(0);
        SetOnLog([this](TVornServer&, TVornServerSpawnedSocket*, const std::string& text,
                        std::uint8_t detail, bool error) {
            log.push_back({text, detail, error});
            return false;
        });
    }
    ~TestServer() override { DestroyConnections(); }
    using TVornServer::DestroyConnections;
    bool Logged(const std::string& text, int detail, bool error) const {
        for (const LogEntry& e : log)
            if (e.text == text && e.detail == detail && e.error == error) return true;
        return false;
    }

protected:
    std::unique_ptr<TVornServerSpawnedSocket> CreateConnection(
        std::unique_ptr<TStreamSocket>&& socket) override {
        if (failFactory) throw std::runtime_error("no connection object today");
        return std::make_unique<TestConnection>(*this, std::move(socket), lines, suppressBanner,
                                                failClose);
    }
};

// The mail program's side: a plain socket that collects what arrives.
class Client {
public:
    explicit Client(quint16 port, const char* host = "127.0.0.1") {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            const QByteArray bytes = socket.readAll();
            received.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [this] { connected = true; });
        socket.connectToHost(QHostAddress(QString::fromLatin1(host)), port);
        EXPECT_TRUE(WaitUntil([this] { return connected; }));
    }
    void Send(const std::string& bytes) {
        socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket.flush();
    }
    QTcpSocket socket;
    std::string received;
    bool connected = false;
    bool closed = false;
};

class VornServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.SetActive(true); }
    quint16 Port() const { return static_cast<quint16>(server.Port()); }
    TestServer server;
};

TEST_F(VornServerTest, LinesReachProcessLineInOrderHoweverTheReadsCutThem) {
    Client client(Port());
    client.Send("USER a\r\nPASS b\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.lines.size() == 2; }));
    client.Send("STA");
    ASSERT_TRUE(WaitUntil([&] { return server.Connections().front()->PartialLine() == "STA"; }));
    client.Send("T\r\nNO");
    ASSERT_TRUE(WaitUntil([&] { return server.lines.size() == 3; }));
    client.Send("OP\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.lines.size() == 4; }));
    EXPECT_EQ(server.lines, (std::vector<std::string>{"USER a", "PASS b", "STAT", "NOOP"}));
}

TEST_F(VornServerTest, TheInterceptCheckIsAnsweredByTheFrameworkInItsOwnLetterCaseOnly) {
    Client client(Port());
    client.Send("~~Intercept check~~\r\n~~intercept check~~\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.lines.size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !client.received.empty(); }));
    EXPECT_EQ(client.received, "~~Intercept confirmed~~\r\n");
    EXPECT_EQ(server.lines, (std::vector<std::string>{"~~intercept check~~"}));
}

TEST_F(VornServerTest, SendLineAddsALineEndOnlyWhereOneIsMissing) {
    Client client(Port());
    client.Send("EMPTY\r\nENDED\r\nECHO +OK fine\r\n");
    ASSERT_TRUE(WaitUntil([&] { return client.received.size() >= 17; }));
    EXPECT_EQ(client.received, "\r\ndone\r\n+OK fine\r\n");
    EXPECT_TRUE(server.Logged("Sent: \"\"", 2, false));
    EXPECT_TRUE(server.Logged("Sent: \"done\"", 2, false));
    EXPECT_TRUE(server.Logged("Sent: \"+OK fine\"", 2, false));
}

TEST_F(VornServerTest, TheGreetingGoesOutOnTheFirstIdleTickUnlessBeforeBannerSaysNo) {
    server.SetBanner("+OK hello");
    QElapsedTimer clock;
    clock.start();
    Client client(Port());
    ASSERT_TRUE(WaitUntil([&] { return !client.received.empty(); }, 3000));
    EXPECT_GE(clock.elapsed(), 500) << "the first tick comes a second after the accept";
    EXPECT_EQ(client.received, "+OK hello (checked)\r\n");
    EXPECT_TRUE(server.Connections().front()->Greeted());

    server.suppressBanner = true;
    Client quiet(Port());
    ASSERT_TRUE(WaitUntil(
        [&] { return server.Connections().size() == 2 && server.Connections().back()->Greeted(); },
        3000));
    Spin(200);
    EXPECT_EQ(quiet.received, "");
}

TEST_F(VornServerTest, AnIdleConnectionIsSignedOffWhenItsTimeIsUp) {
    server.SetTimeOut(1500);  // exceeded on the second tick
    Client client(Port());
    ASSERT_TRUE(WaitUntil([&] { return client.closed; }, 6000));
    EXPECT_EQ(client.received, "Sorry user timed out. Gatemoor server signing off\r\n");
    EXPECT_TRUE(server.Logged("User connection timed out.", 9, true));
    ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 0; }));
}

TEST_F(VornServerTest, ConnectionsAreCountedByTheirPeerAddressesAndNumberedInOrder) {
    const std::uint32_t first = server.NextSerial();
    auto a = std::make_unique<Client>(Port());
    auto b = std::make_unique<Client>(Port());
    auto c = std::make_unique<Client>(Port());
    ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 3; }));
    const std::vector<IpAddress> expected(3, TextToAddress("127.0.0.1"));
    EXPECT_EQ(server.PeerAddresses(), expected);
    std::vector<std::int64_t> serials;
    for (auto* spawned : server.Connections())
        serials.push_back(spawned->Serial());
    EXPECT_EQ(serials, (std::vector<std::int64_t>{first, first + 1, first + 2}));
    b->socket.disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 2; }));
    EXPECT_EQ(server.Connections()[1]->Serial(), first + 2);
}

TEST_F(VornServerTest, BytesAfterANulInTheSameChunkAreLost) {
    Client client(Port());
    client.Send(std::string("AB\0CD\r\nEF\r\n", 11));
    ASSERT_TRUE(WaitUntil([&] { return server.Connections().front()->PartialLine() == "AB"; }));
    client.Send("GH\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !server.lines.empty(); }));
    EXPECT_EQ(server.lines, (std::vector<std::string>{"ABGH"}));
}

TEST_F(VornServerTest, EveryConnectionEventIsLoggedWithItsLevel) {
    {
        Client client(Port());
        client.Send(std::string(1001, 'L') + "\r\nECHO hi\r\n");
        ASSERT_TRUE(WaitUntil([&] { return client.received == "hi\r\n"; }));
        client.socket.disconnectFromHost();
        ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 0; }));
    }
    EXPECT_TRUE(server.Logged(
        "User connected. IP = 127.0.0.1TID = " + std::to_string(platform::CurrentThreadId()), 8,
        false));
    EXPECT_TRUE(server.Logged(
        "Line read exceding 1000 characters.  Possible buffer overflow attempt.", 10, true));
    EXPECT_EQ(server.lines.front().size(), 1001u) << "a long line is still processed";
    EXPECT_TRUE(server.Logged("Sent: \"hi\"", 2, false));
    EXPECT_TRUE(server.Logged("Disconnected. IP = 127.0.0.1", 4, false));
    EXPECT_TRUE(server.Logged("", 1, false));
}

TEST_F(VornServerTest, EntriesGoToTheActivityLogUnderTheServiceWithTheSerialNumber) {
    LogModuleStart();
    server.SetOnLog({});
    server.SetTranscriptFileName("TTestServer");
    const std::uint32_t serial = server.NextSerial();
    Client client(Port());
    client.Send("ECHO logged\r\n");
    ASSERT_TRUE(WaitUntil([&] { return client.received == "logged\r\n"; }));
    FlushLog();
    const std::string log = test::ReadFile(CurrentLogFilePath());
    TLogRec record;
    bool found = false;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find("\r\n", start);
        if (end == std::string::npos) end = log.size();
        ParseLogLine(std::string_view(log).substr(start, end - start), record);
        if (record.Service == "TTestServer" &&
            record.Text == "(" + std::to_string(serial) + ") Sent: \"logged\"") {
            found = true;
            EXPECT_EQ(record.Detail, 2);
            EXPECT_FALSE(record.IsError);
        }
        start = end + 2;
    }
    EXPECT_TRUE(found) << log;
    server.DestroyConnections();
    LogModuleEnd();
}

TEST_F(VornServerTest, APeerThatStopsReadingIsTimedOutAndDropped) {
    server.SetTimeOut(1000);
    Client client(Port());
    client.socket.setReadBufferSize(1);  // reads next to nothing from now on
    QObject::disconnect(&client.socket, &QTcpSocket::readyRead, nullptr, nullptr);
    client.Send("FLOOD 16384\r\n");  // 16 MiB, far more than the network holds
    ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 0; }, 10000));
    EXPECT_TRUE(server.Logged("User connection timed out.", 9, true));
}

TEST_F(VornServerTest, ListensOn127001Alone) {
    Client client(Port());
    client.Send("ECHO hello\r\n");
    EXPECT_TRUE(WaitUntil([&] { return client.received == "hello\r\n"; }));
    // Other loopback addresses, and so every other address, find nothing on the port.
    for (const char* other : {"127.66.1.2", "127.201.3.4"}) {
        SCOPED_TRACE(other);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(Port());
        ASSERT_EQ(::inet_pton(AF_INET, other, &address.sin_addr), 1);
        EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        ::close(fd);
    }
    // The listening socket itself is bound to 127.0.0.1.
    bool seen = false;
    DIR* fds = ::opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t addressSize = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != Port())
            continue;
        EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
        seen = true;
    }
    ::closedir(fds);
    EXPECT_TRUE(seen);
}

TEST_F(VornServerTest, AConnectionWhoseSocketWillNotCloseIsFreedByTheCleanupTimer) {
    server.failClose = true;
    Client client(Port());
    client.Send("CLOSE\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.PendingFree() != nullptr; }));
    EXPECT_TRUE(server.PendingFree()->Closed());
    ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 0; }, 3000));
    EXPECT_EQ(server.PendingFree(), nullptr);
    EXPECT_TRUE(server.Connections().empty());
}

TEST_F(VornServerTest, AFactoryThatRaisesMakesNoConnectionObject) {
    server.failFactory = true;
    const std::uint32_t serial = server.NextSerial();
    Client client(Port());
    ASSERT_TRUE(WaitUntil([&] { return client.closed; }));
    EXPECT_EQ(server.ActiveConnections(), 0);
    EXPECT_EQ(server.NextSerial(), serial);
}

TEST_F(VornServerTest, ALineThatRaisesStopsTheLoopAndTheRestWaitsForMoreData) {
    Client client(Port());
    client.Send("RAISE\r\nNOOP\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.lines.size() == 1; }));
    Spin(100);
    EXPECT_EQ(server.lines.size(), 1u);
    EXPECT_TRUE(server.Logged("Error while handling a line: raised by the test", 10, true));
    client.Send("STAT\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.lines.size() == 3; }));
    EXPECT_EQ(server.lines, (std::vector<std::string>{"RAISE", "NOOP", "STAT"}));
}

TEST_F(VornServerTest, APeerSendingEndlesslyWithoutALineEndIsCutOff) {
    Client client(Port());
    const std::string piece(256 * 1024, 'x');
    for (int i = 0; i < 5 && !client.closed; ++i) {
        client.Send(piece);
        Spin(20);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ActiveConnections() == 0; }));
    EXPECT_TRUE(server.lines.empty());
}

TEST_F(VornServerTest, SignOffSaysGoodbyeThenCloses) {
    Client client(Port());
    client.Send("BYE\r\nNOOP\r\n");
    ASSERT_TRUE(WaitUntil([&] { return client.closed; }));
    EXPECT_EQ(client.received, "Bye. Gatemoor server signing off\r\n");
    EXPECT_EQ(server.lines, (std::vector<std::string>{"BYE"})) << "nothing is processed after";
}

TEST_F(VornServerTest, ListeningOnAPortInUseRaises) {
    TestServer second;
    second.SetPort(server.Port());
    EXPECT_THROW(second.SetActive(true), EVornServerListen);
    EXPECT_FALSE(second.Active());
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    second.SetActive(true);
    EXPECT_TRUE(second.Active());
}

// The highest descriptor this process has open.
int HighestOpenDescriptor() {
    int highest = 2;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(folder);
    }
    return highest;
}

// Out of descriptors, a connection waits in the listener's queue: the server neither
// spins on it meanwhile nor loses it once descriptors are free again.
TEST_F(VornServerTest, ALackOfDescriptorsPausesAcceptingAndTheConnectionIsTakenLater) {
#ifdef GATEMOOR_SANITIZED
    GTEST_SKIP() << "the sanitizers' own checks need descriptors: left to the Release build";
#endif
    const quint16 port = Port();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> fillers;
    struct Restore {
        rlimit& limit;
        std::vector<int>& fillers;
        ~Restore() {
            for (int fd : fillers) ::close(fd);
            fillers.clear();
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } restore{before, fillers};
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());  // the one free descriptor: the mail program's socket
    fillers.pop_back();

    Client client(port);
    rusage start{};
    ::getrusage(RUSAGE_SELF, &start);
    Spin(300);
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const auto microseconds = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
    const long busy = microseconds(end.ru_utime) - microseconds(start.ru_utime) +
                      microseconds(end.ru_stime) - microseconds(start.ru_stime);
    EXPECT_TRUE(server.Connections().empty());
    EXPECT_LT(busy, 150000) << "the waiting connection kept the event loop turning";

    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(WaitUntil([&] { return server.Connections().size() == 1; }));
}

// A socket that the network could reach is never listened on, whoever made it.
TEST(VornServerListener, ASocketBoundToEveryInterfaceIsRefused) {
    class EveryInterfaceServer : public TestServer {
    protected:
        int OpenListeningSocket(int port) override {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(::listen(fd, 4), 0);
            return fd;
        }
    };
    EveryInterfaceServer server;
    EXPECT_THROW(server.SetActive(true), EVornServerListen);
    EXPECT_FALSE(server.Active());
}

}  // namespace
}  // namespace gatemoor
