// The interception self-test's thread against a fake proxy on loopback: the
// confirmation passes, any other answer and a refused connection give their failure
// texts, and the library's ignore-process value is 0 while the test connects and this
// process's id again afterwards. Without a library that can be tested it passes at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <memory>
#include <string>

#include "network/InterceptSelfTest.h"
#include "network/LSP.h"
#include "network/VornServer.h"
#include "platform/ProgramFolder.h"
#include "support/TestSupport.h"
#include "../redirect/RedirectTestSupport.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;

// Answers the first line of each connection with `answer`, and notes the library's
// ignore-process value at that moment.
class FakeProxy {
public:
    explicit FakeProxy(std::string answer) : answer_(std::move(answer)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine()) return;
                line_ = socket->readLine().trimmed().toStdString();
                if (const std::uint32_t* ignore = LspGetIgnorePidPtr()) ignoreSeen_ = *ignore;
                socket->write(QByteArray::fromStdString(answer_ + "\r\n"));
            });
        });
    }
    [[nodiscard]] int Port() const { return server_.serverPort(); }
    [[nodiscard]] const std::string& Line() const { return line_; }
    [[nodiscard]] std::int64_t IgnoreSeen() const { return ignoreSeen_; }

private:
    QTcpServer server_;
    std::string answer_;
    std::string line_;
    std::int64_t ignoreSeen_ = -1;
};

class InterceptSelfTestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::PrivateSharedBlockName().empty());
        ::setenv("GATEMOOR_LIB_DIR", (folder_.Path() + "/lib").c_str(), 1);
        platform::OverrideProgramFolder(folder_.Path() + "/home");
        fs::create_directories(folder_.Path() + "/home");
    }
    void TearDown() override {
        LspModuleEnd();
        platform::OverrideProgramFolder(test::TestRoot() + "/home");
        ::unsetenv("GATEMOOR_LIB_DIR");
    }
    void PutLibrary() {
        fs::create_directories(folder_.Path() + "/lib");
        fs::copy_file(GATEMOOR_LSP_LIBRARY_FILE, folder_.Path() + "/lib/libVornLspV6.so",
                      fs::copy_options::overwrite_existing);
    }

    test::TempFolder folder_;
};

TEST_F(InterceptSelfTestTest, TheAnswerDecides) {
    PutLibrary();
    std::uint32_t* ignore = LspGetIgnorePidPtr();
    ASSERT_NE(ignore, nullptr);
    const auto own = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;
    };
    const Case cases[] = {
        {"the confirmation", kInterceptConfirmedLine, ""},
        {"a POP3 greeting", "+OK POP3 server ready", kSelfTestBadValue},
        {"the confirmation with more", std::string(kInterceptConfirmedLine) + " ", kSelfTestBadValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *ignore = own;
        FakeProxy proxy(c.answer);
        ASSERT_GT(proxy.Port(), 0);
        EXPECT_EQ(RunInterceptSelfTest({"127.0.0.1", proxy.Port()}), c.expected);
        EXPECT_EQ(proxy.Line(), kInterceptCheckLine);
        EXPECT_EQ(proxy.IgnoreSeen(), 0) << "this process's own test must be redirected";
        EXPECT_EQ(*ignore, own);
    }
}

TEST_F(InterceptSelfTestTest, NoProxyListening) {
    PutLibrary();
    std::uint32_t* ignore = LspGetIgnorePidPtr();
    ASSERT_NE(ignore, nullptr);
    int port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    *ignore = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(RunInterceptSelfTest({"127.0.0.1", port}), kSelfTestNoConnection);
    EXPECT_EQ(*ignore, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(InterceptSelfTestTest, WithoutATestableLibraryItPassesUntried) {
    FakeProxy proxy("+OK not a proxy");
    EXPECT_EQ(RunInterceptSelfTest({"127.0.0.1", proxy.Port()}), "");
    EXPECT_EQ(proxy.Line(), "") << "no connection was made";
}

}  // namespace
}  // namespace gatemoor
