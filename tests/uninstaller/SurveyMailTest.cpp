// The survey's SMTP exchange as "C:"/"S:" conversations with a fake mail server on
// loopback (every wait bounded by the exchange's time-out of one second here), and the
// write failures through a socket that fails on demand.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "network/Pop3Script.h"
#include "uninstaller/SurveyMail.h"

namespace gatemoor {
namespace {

using test::Script;

struct LogLine {
    std::string text;
    int level;
    bool isError;
    bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "(" << line.text << ", " << line.level << ", " << line.isError << ")";
}

constexpr int kTimeoutMs = 1000;

TSurveyMailSettings Settings(int port) {
    return {.server = "127.0.0.1",
            .port = port,
            .heloName = "tester.test",
            .recipient = "info@feedback.test",
            .timeoutMs = kTimeoutMs};
}

const std::vector<std::string> kMessage = {"Subject: Vornsmithy Exit Survey", "", ".", ".hidden",
                                           "..two", "UniqueId=1:2:3:4"};

// The conversation up to the reply to "Data", for the cases that fail later.
Script UpToData(const std::string& dataReply) {
    return {"S: 220 fake ESMTP",          "C: helo tester.test", "S: 250 fake",
            "C: mail from:<>",            "S: 250 2.1.0 Ok",     "C: Rcpt To:<info@feedback.test>",
            "S: 250 2.1.5 Ok",            "C: Data",             "S: " + dataReply};
}

// The body as it must arrive: dot-stuffed, empty lines kept, then the lone dot.
Script Body() {
    return {"C: Subject: Vornsmithy Exit Survey", "C: ", "C: ..", "C: ..hidden", "C: ...two",
            "C: UniqueId=1:2:3:4", "C: ."};
}

Script Join(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SurveyMailTest : public ::testing::Test {
protected:
    TSurveyMailResult Run(const Script& script, int port = 0) {
        test::ScriptPeer& peer = server_.Expect(script);
        TVornClientSocket socket("UninstallSocket");
        TSurveyMail mail(socket, Settings(port ? port : server_.Port()),
                         [this](const std::string& text, int level, bool isError) {
                             log_.push_back({text, level, isError});
                         });
        const TSurveyMailResult result = mail.Send(kMessage);
        if (port == 0) {
            test::RunUntilDone({&peer}, 3000);
            EXPECT_TRUE(peer.Finished()) << peer.Position() << " " << peer.Failure();
            EXPECT_EQ(peer.Unexpected(), "");
        }
        return result;
    }
    // The lines written with the error flag.
    std::vector<LogLine> Failures() const {
        std::vector<LogLine> lines;
        for (const LogLine& line : log_)
            if (line.isError) lines.push_back(line);
        return lines;
    }

    test::FakePop3Server server_;  // any line-script server serves as a mail server
    std::vector<LogLine> log_;
};

TEST_F(SurveyMailTest, ASuccessfulExchangeDotStuffsTheBodyAndSaysQuit) {
    const auto result = Run(Join(Join(UpToData("354 End data with <CR><LF>.<CR><LF>"), Body()),
                                 {"S: 250 2.0.0 Ok: queued", "C: Quit"}));
    EXPECT_TRUE(result.sent);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(log_, (std::vector<LogLine>{{"Initalizing socket", 5, false},
                                          {"Attempting to connect", 5, false}}));
}

TEST_F(SurveyMailTest, RepliesOfSeveralLinesAreReadWholeAndTheGreetingIsNotJudged) {
    Script script = UpToData("354 go ahead");
    script[0] = "S: 554-not judged";
    script.insert(script.begin() + 1, "S: 554 the reply to helo decides");
    script[3] = "S: 250-fake greets tester.test";
    script.insert(script.begin() + 4, "S: 250-PIPELINING");
    script.insert(script.begin() + 5, "S: 250 8BITMIME");
    EXPECT_TRUE(Run(Join(Join(script, Body()), {"S: 250 Ok", "C: Quit"})).sent);
}

TEST_F(SurveyMailTest, EachFailingStepWritesItsLineAndEndsWithQuit) {
    struct Case {
        const char* name;
        Script script;
        const char* failure;
        bool logIn;  // the step belongs to the log-in: "Failed to log in" follows
    };
    const Case cases[] = {
        {"no banner", {"C: Quit"}, "no banner", true},
        {"helo rejected",
         {"S: 220 fake", "C: helo tester.test", "S: 501 5.5.4 Syntax", "C: Quit"},
         "helo rejected",
         true},
        {"helo never answered",
         {"S: 220 fake", "C: helo tester.test", "C: Quit"},
         "Failed to read helo response",
         true},
        {"reverse path rejected",
         {"S: 220 fake", "C: helo tester.test", "S: 250 fake", "C: mail from:<>", "S: 550 no",
          "C: Quit"},
         "mail from rejected",
         true},
        {"reverse path never answered",
         {"S: 220 fake", "C: helo tester.test", "S: 250 fake", "C: mail from:<>", "C: Quit"},
         "mail from rejected",
         true},
        {"recipient rejected",
         {"S: 220 fake", "C: helo tester.test", "S: 250 fake", "C: mail from:<>", "S: 250 Ok",
          "C: Rcpt To:<info@feedback.test>", "S: 550 5.1.1 unknown", "C: Quit"},
         "Rcpt To rejected",
         false},
        {"recipient never answered",
         {"S: 220 fake", "C: helo tester.test", "S: 250 fake", "C: mail from:<>", "S: 250 Ok",
          "C: Rcpt To:<info@feedback.test>", "C: Quit"},
         "Failed to read Rcpt To response",
         false},
        {"data rejected", Join(UpToData("554 5.5.1 no valid recipients"), {"C: Quit"}),
         "Data rejected", false},
        {"data never answered",
         {"S: 220 fake", "C: helo tester.test", "S: 250 fake", "C: mail from:<>", "S: 250 Ok",
          "C: Rcpt To:<info@feedback.test>", "S: 250 Ok", "C: Data", "C: Quit"},
         "Failed to read Data response",
         false},
        {"body rejected", Join(Join(UpToData("354 go"), Body()), {"S: 552 too big", "C: Quit"}),
         "Msg body", false},
        {"body never answered", Join(Join(UpToData("354 go"), Body()), {"C: Quit"}),
         "Failed to read Msg body response", false},
        {"a peer that closes mid-exchange",
         {"S: 220 fake", "C: helo tester.test", "S: 250 fake", "C: mail from:<>", "S: 250 Ok",
          "C: Rcpt To:<info@feedback.test>", "S closes"},
         "Failed to read Rcpt To response",
         false},
        {"a peer that closes after the greeting",
         {"S: 220 fake", "C: helo tester.test", "S closes"},
         "Failed to read helo response",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const auto result = Run(c.script);
        EXPECT_FALSE(result.sent);
        EXPECT_EQ(result.failure, c.failure);
        std::vector<LogLine> expected{{c.failure, 8, true}};
        if (c.logIn) expected.push_back({"Failed to log in", 10, true});
        EXPECT_EQ(Failures(), expected);
    }
}

TEST_F(SurveyMailTest, AReplyThatIsNoNumberEndsTheExchangeWithQuit) {
    const auto result = Run({"S: 220 fake", "C: helo tester.test", "S: hello there", "C: Quit"});
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.failure, "Reply not understood: hello there");
    EXPECT_EQ(Failures(), (std::vector<LogLine>{{"Reply not understood: hello there", 8, true}}));
}

TEST_F(SurveyMailTest, AServerThatIsNotThereFailsTheLogInWithinTheTimeOuts) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const int port = closed.serverPort();
    closed.close();
    const auto result = Run({}, port);
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.failure, "not VornClientSocket.Active");
    EXPECT_EQ(Failures(), (std::vector<LogLine>{{"not VornClientSocket.Active", 8, true},
                                                {"Failed to log in", 10, true}}));
    // Two attempts, each announced.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), LogLine{"Attempting to connect", 5, false}), 2);
}

// A connected socket that answers from a queue and fails its n-th write.
class FailingSocket : public TVornAbstractClientSocket {
public:
    FailingSocket(std::deque<std::string> replies, int failingWrite)
        : TVornAbstractClientSocket("UninstallSocket"),
          replies_(std::move(replies)),
          failingWrite_(failingWrite) {}
    int GetPort() const override { return 25; }
    void SetPort(int) override {}
    std::string GetHost() const override { return "fake"; }
    void SetHost(const std::string&) override {}
    IpAddress HostAddress() override { return 0; }
    bool Connect() override { return true; }
    bool Connected() override { return true; }
    bool Close() override { return true; }
    bool Readln(std::string& line) override {
        if (replies_.empty()) return false;
        line = replies_.front();
        replies_.pop_front();
        return true;
    }
    bool WriteLn(std::string_view line) override {
        written.emplace_back(line);
        return static_cast<int>(written.size()) != failingWrite_;
    }
    bool ReadData(std::string&) override { return false; }
    bool WriteData(std::istream&, const TProgressEvent&, void*) override { return false; }
    std::vector<std::string> written;

private:
    std::deque<std::string> replies_;
    int failingWrite_;
};

TEST(SurveyMailWrites, EachFailedCommandWritesItsLine) {
    const struct {
        int failingWrite;
        const char* failure;
        bool logIn;
    } cases[] = {{1, "Failed to helo", true},
                 {2, "Failed to write mail from", true},
                 {3, "Failed Rcpt To", false},
                 {4, "Failed to write Data", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        FailingSocket socket({"220 hi", "250 hi", "250 ok", "250 ok", "354 go", "250 ok"},
                             c.failingWrite);
        std::vector<LogLine> errors;
        TSurveyMail mail(socket, Settings(25), [&](const std::string& text, int level, bool isError) {
            if (isError) errors.push_back({text, level, isError});
        });
        const auto result = mail.Send({"line"});
        EXPECT_FALSE(result.sent);
        EXPECT_EQ(result.failure, c.failure);
        std::vector<LogLine> expected{{c.failure, 8, true}};
        if (c.logIn) expected.push_back({"Failed to log in", 10, true});
        EXPECT_EQ(errors, expected);
        ASSERT_FALSE(socket.written.empty());
        EXPECT_EQ(socket.written.back(), "Quit");
        EXPECT_EQ(static_cast<int>(socket.written.size()), c.failingWrite + 1);
    }
}

}  // namespace
}  // namespace gatemoor
