#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/LSPTables.h"
#include "network/VornClientSocket.h"
#include "support/EventLoopWait.h"

namespace gatemoor {
namespace {

using test::WaitUntil;

using namespace std::string_literals;

void SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until `count` bytes have come, the peer closes, or `timeoutMs` pass.
std::string Receive(int fd, std::size_t count, int timeoutMs = 5000) {
    std::string bytes;
    QElapsedTimer clock;
    clock.start();
    while (bytes.size() < count && clock.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// A one-connection server on its own thread: accepts, runs the handler, closes.
class ThreadServer {
public:
    explicit ThreadServer(std::function<void(int)> handler) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 4);
        socklen_t size = sizeof address;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, handler] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            handler(fd);
            ::close(fd);
        });
    }
    ~ThreadServer() {
        thread_.join();
        ::close(listen_);
    }
    [[nodiscard]] int Port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A port where nothing listens.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

class VornClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        LspTablesModuleStart();
        socket.SetHost("127.0.0.1");
        socket.SetOnError([this](TVornAbstractClientSocket&, const std::string& text) {
            errors.push_back(text);
        });
        socket.SetOnDisconnect([this](TVornAbstractClientSocket&) { ++disconnects; });
    }
    void TearDown() override { LspTablesModuleEnd(); }

    TVornClientSocket socket{"TestClient"};
    std::vector<std::string> errors;
    int disconnects = 0;
};

TEST_F(VornClientSocketTest, PortZeroAnswersFalseAtOnceWithoutTouchingAnything) {
    socket.SetPort(0);
    EXPECT_FALSE(socket.Connect());
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(TextToAddress("127.0.0.1")));
}

TEST_F(VornClientSocketTest, ARefusedConnectionReportsWhyOnce) {
    socket.SetPort(ClosedPort());
    socket.SetMaxAttempts(3);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(socket.Connect());
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "TIndyClientSocket.Connect excepted with Connection refused");
    EXPECT_FALSE(socket.Connected());
}

TEST_F(VornClientSocketTest, AConnectionToPort110IsAnnouncedWhileItIsBeingMade) {
    // Nothing listens there: the connect fails, and the list must be clean afterwards.
    const std::string host = "127.66.250." + std::to_string(1 + ::getpid() % 250);
    socket.SetHost(host);
    socket.SetPort(110);
    bool finished = false;
    bool result = true;
    socket.BeginConnect([&](bool connected) {
        finished = true;
        result = connected;
    });
    EXPECT_TRUE(GlobalCheckOutgoingPOPConnection(TextToAddress(host)));
    ASSERT_TRUE(WaitUntil([&] { return finished; }, 15000));
    EXPECT_FALSE(result);
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(TextToAddress(host)));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("TIndyClientSocket.Connect excepted with ")) << errors[0];
}

TEST_F(VornClientSocketTest, ReadlnGivesEveryLineWholeWithItsInnerLineBreaks) {
    const std::string longLine(20000, 'L');
    ThreadServer server([&](int fd) {
        // All in one write: the later lines come out of what was already received.
        SendAll(fd, "+OK hi\r\na\rb\nc\r\n" + longLine + "\r\n\r\nlast\r\n");
    });
    socket.SetPort(server.Port());
    socket.SetTimeout(3000);
    ASSERT_TRUE(socket.Connect());
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < 5 && socket.Readln(line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"+OK hi", "a\rb\nc", longLine, "", "last"}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(VornClientSocketTest, LinesLongerThanTheMaximumAreAssembledFromPieces) {
    socket.SetMaxLineLength(16);
    // Line ends at every distance from the pieces' edges, a CR LF among them split.
    std::string bytes;
    std::vector<std::string> expected;
    for (int length = 0; length < 70; ++length) {
        expected.push_back(std::string(static_cast<std::size_t>(length), 'x') +
                           std::to_string(length));
        bytes += expected.back() + "\r\n";
    }
    ThreadServer server([&](int fd) {
        for (std::size_t at = 0; at < bytes.size(); at += 7) {
            SendAll(fd, bytes.substr(at, 7));
            ::usleep(200);
        }
    });
    socket.SetPort(server.Port());
    socket.SetTimeout(3000);
    ASSERT_TRUE(socket.Connect());
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < expected.size() && socket.Readln(line))
        lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

TEST_F(VornClientSocketTest, ReadlnGivesUpAfterTimeoutAndSaysSoAboveOneHundredMs) {
    std::atomic<bool> release{false};
    ThreadServer server([&](int) {
        while (!release)
            ::usleep(1000);
    });
    socket.SetPort(server.Port());
    socket.SetTimeout(1000);
    ASSERT_TRUE(socket.Connect());
    std::string line;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(socket.Readln(line));
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_EQ(errors, (std::vector<std::string>{"Readln Timed Out."}));

    socket.SetTimeout(1);  // the proxy's setting: a quick look, no complaint
    clock.restart();
    EXPECT_FALSE(socket.Readln(line));
    EXPECT_LT(clock.elapsed(), 800);
    EXPECT_EQ(errors.size(), 1u);
    release = true;
}

TEST_F(VornClientSocketTest, AServerThatClosesIsNoticedOnce) {
    ThreadServer server([](int fd) { SendAll(fd, "+OK bye\r\n"); });
    socket.SetPort(server.Port());
    ASSERT_TRUE(socket.Connect());
    ASSERT_TRUE(WaitUntil([&] { return disconnects > 0; }, 3000));
    WaitUntil([] { return false; }, 1200);  // the watchdog has ticked meanwhile
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(socket.Connected());
    std::string line;
    EXPECT_TRUE(socket.Readln(line)) << "what came before the close can still be read";
    EXPECT_EQ(line, "+OK bye");
    EXPECT_TRUE(socket.Close());
    EXPECT_EQ(disconnects, 1) << "closing a closed connection changes nothing";
}

TEST_F(VornClientSocketTest, WritingAndClosingReachTheServer) {
    std::string received;
    std::string data;
    for (int i = 0; i < 2500; ++i)
        data += static_cast<char>('a' + i % 26);
    {
        ThreadServer server([&](int fd) { received = Receive(fd, SIZE_MAX, 5000); });
        socket.SetPort(server.Port());
        ASSERT_TRUE(socket.Connect());
        EXPECT_TRUE(socket.WriteLn("USER alice"));
        std::istringstream stream(data);
        stream.seekg(100);  // WriteData starts from the beginning all the same
        std::vector<std::string> progress;
        EXPECT_TRUE(socket.WriteData(
            stream,
            [&](void* tag, const std::string& text, long long done, long long total) {
                EXPECT_EQ(tag, &progress);
                EXPECT_EQ(total, 2500);
                EXPECT_LE(done, total);
                progress.push_back(text);
            },
            &progress));
        EXPECT_EQ(progress,
                  (std::vector<std::string>{"wrote 1024 of 2500 bytes", "wrote 2048 of 2500 bytes",
                                            "wrote 2500 of 2500 bytes"}));
        EXPECT_TRUE(socket.Close());
        EXPECT_EQ(disconnects, 1);
        EXPECT_TRUE(socket.Close());
        EXPECT_EQ(disconnects, 1);
    }  // the server has read up to the close
    EXPECT_EQ(received, "USER alice\r\n" + data);
    EXPECT_FALSE(socket.WriteLn("NOOP"));
    EXPECT_EQ(errors.back(), "WriteLn excepted with Not Connected.");
}

TEST_F(VornClientSocketTest, ReadDataTakesEverythingReceived) {
    ThreadServer server([](int fd) { SendAll(fd, "+OK one\r\npartial data \x01\x00 here"s); });
    socket.SetPort(server.Port());
    socket.SetTimeout(2000);
    ASSERT_TRUE(socket.Connect());
    std::string line;
    ASSERT_TRUE(socket.Readln(line));
    std::string stream = "before:";
    ASSERT_TRUE(WaitUntil([&] { return socket.BytesReceived() >= 17; }));
    EXPECT_TRUE(socket.ReadData(stream));
    EXPECT_EQ(stream, "before:partial data \x01\x00 here"s);
}

TEST_F(VornClientSocketTest, BeginConnectReportsTheOutcomeFromTheEventLoop) {
    ThreadServer server([](int fd) {
        SendAll(fd, "+OK ready\r\n");
        (void)Receive(fd, 6);
    });
    socket.SetPort(server.Port());
    int calls = 0;
    bool connected = false;
    socket.BeginConnect([&](bool ok) {
        ++calls;
        connected = ok;
    });
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    EXPECT_TRUE(connected);
    std::string line;
    ASSERT_TRUE(WaitUntil([&] { return socket.TryReadln(line); }));
    EXPECT_EQ(line, "+OK ready");
    EXPECT_TRUE(socket.WriteLn("QUIT"));
}

TEST_F(VornClientSocketTest, WorksBlockingOnAWorkerThread) {
    ThreadServer server([](int fd) {
        SendAll(fd, "+OK worker\r\n");
        const std::string command = Receive(fd, 21);
        SendAll(fd,
                command == "~~Intercept check~~\r\n" ? "~~Intercept confirmed~~\r\n" : "-ERR\r\n");
        (void)Receive(fd, 1, 2000);
    });
    std::vector<std::string> lines;
    std::string failure;
    std::thread worker([&] {
        TVornClientSocket client("CheckIntercept");
        client.SetOnError(
            [&](TVornAbstractClientSocket&, const std::string& text) { failure = text; });
        client.SetHost("127.0.0.1");
        client.SetPort(server.Port());
        client.SetTimeout(1000);
        client.SetMaxAttempts(1);
        if (!client.Connect()) return;
        std::string line;
        if (client.Readln(line)) lines.push_back(line);
        if (!client.WriteLn("~~Intercept check~~")) return;
        if (client.Readln(line)) lines.push_back(line);
        (void)client.Close();
    });
    worker.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(lines, (std::vector<std::string>{"+OK worker", "~~Intercept confirmed~~"}));
}

}  // namespace
}  // namespace gatemoor
