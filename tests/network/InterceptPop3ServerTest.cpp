// The proxy between a scripted mail program and a scripted POP3 server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Pop3Script.h"
#include "foundation/MessageDialog.h"
#include "network/InterceptPop3Server.h"
#include "tls/TlsScreening.h"
#include "network/LSPTables.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using namespace std::string_literals;
using test::FakeMailProgram;
using test::FakePop3Server;
using test::RunUntilDone;
using test::Script;
using test::ScriptPeer;

struct LogEntry {
    std::string text;
    int detail;
    bool error;
};

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    return test::WaitUntil(done, timeoutMs);
}

// Holds stand-in screenings on their worker threads until the test opens it (20 s at
// most, so that a failing test still ends).
class Gate {
public:
    void Wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    [[nodiscard]] int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// The subject of a message's lines.
std::string SubjectOf(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        if (line.starts_with("Subject: ")) return line.substr(9);
    return {};
}

QString Q(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void ExpectClean(ScriptPeer& peer, const char* side) {
    SCOPED_TRACE(side);
    EXPECT_EQ(peer.Failure().substr(0, 300), "");
    EXPECT_TRUE(peer.Finished()) << "stopped " << peer.Position();
    EXPECT_EQ(peer.Unexpected().substr(0, 300), "");
}

class InterceptPop3ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LspTablesModuleStart();
        proxy.SetPort(0);
        proxy.SetActive(true);
        proxy.SetOnLog([this](TVornServer&, TVornServerSpawnedSocket*, const std::string& text,
                              std::uint8_t detail, bool error) {
            log.push_back({text, detail, error});
            return false;
        });
        // A stand-in screening: each message gets a header line with its number. One
        // screening thread, so the numbers follow the order of retrieval.
        proxy.SetScreeningThreads(1);
        // Every message on a worker, as a large one goes: the tests below hold screenings
        // open while the session goes on.
        proxy.SetScreenInPlaceBytes(0);
        proxy.SetOnInterceptEmail([this](std::vector<std::string>& lines) {
            std::lock_guard lock(screenedMutex);
            screened.push_back(lines);
            lines.insert(lines.begin(), "X-Screened: " + std::to_string(screened.size()));
            return TInterceptVerdict::Deliver;
        });
    }
    void TearDown() override {
        proxy.SetActive(false);
        LspTablesModuleEnd();
    }

    // A mapping from a fresh 127.66 address to the fake server; answers that address.
    std::string MapTo(quint16 port, const std::string& orig = "127.0.0.1") {
        static int serial = 0;
        ++serial;
        const std::string local = "127.66." + std::to_string(1 + serial % 250) + "." +
                                  std::to_string(1 + ::getpid() % 250);
        TIPMappingRec entry;
        entry.Local = MakeSockAddr(TextToAddress(local), static_cast<std::uint16_t>(proxy.Port()));
        entry.Orig = MakeSockAddr(TextToAddress(orig), port);
        entry.PID = static_cast<std::uint32_t>(::getpid());
        IPMappingTable()->Add(entry);
        return local;
    }

    // The mail program connects from the mapped address, as the redirection makes it do.
    std::unique_ptr<FakeMailProgram> MailProgram(const Script& script, const std::string& local) {
        return std::make_unique<FakeMailProgram>(script, QStringLiteral("127.0.0.1"),
                                                 static_cast<quint16>(proxy.Port()), Q(local));
    }

    // Both sides through the proxy; the mail program's script defaults to the server's.
    void Converse(const Script& serverScript, Script clientScript = {}) {
        if (clientScript.empty()) clientScript = serverScript;
        ScriptPeer& server = upstream.Expect(serverScript);
        auto client = MailProgram(clientScript, MapTo(upstream.Port()));
        server.SetOther(&client->Peer());
        client->Peer().SetOther(&server);
        RunUntilDone({&server, &client->Peer()});
        ExpectClean(server, "server");
        ExpectClean(client->Peer(), "mail program");
    }

    TInterceptPop3ServerSpawnedSocket* Connection() {
        const auto list = proxy.Connections();
        return list.empty() ? nullptr
                            : static_cast<TInterceptPop3ServerSpawnedSocket*>(list.back());
    }
    bool Logged(std::string_view start, int detail, bool error) const {
        for (const LogEntry& e : log)
            if (e.text.starts_with(start) && e.detail == detail && e.error == error) return true;
        return false;
    }

    std::vector<LogEntry> log;
    std::mutex screenedMutex;
    std::vector<std::vector<std::string>> screened;
    FakePop3Server upstream;
    TInterceptPop3Server proxy;
};

TEST_F(InterceptPop3ServerTest, DefaultsOfTheProxy) {
    TInterceptPop3Server fresh;
    EXPECT_EQ(fresh.Port(), 1000);
    EXPECT_EQ(fresh.TimeOut(), 2147483647);
    EXPECT_EQ(fresh.Banner(), "");
    EXPECT_EQ(fresh.TranscriptFileName(), "TInterceptPop3Server");
    EXPECT_FALSE(fresh.OnInterceptEmail());
    EXPECT_FALSE(fresh.Active());
}

TEST_F(InterceptPop3ServerTest, RetrInAnyLetterCaseIsScreenedAndItsStatusLineGoesOutAtOnce) {
    ScriptPeer& server = upstream.Expect({
        "S: +OK ready",
        "C: rEtR 1",
        "S: +OK 31 octets",
        "--",
        "S: Subject: one",
        "S: ",
        "S: body",
        "S: .",
        "C: QUIT",
        "S: +OK bye",
        "S closes",
    });
    auto client = MailProgram(
        {"S: +OK ready", "C: rEtR 1", "S: +OK 31 octets", "--", "S: X-Screened: 1",
         "S: Subject: one", "S: ", "S: body", "S: .", "C: QUIT", "S: +OK bye", "S closes"},
        MapTo(upstream.Port()));
    server.SetOther(&client->Peer());
    client->Peer().SetOther(&server);
    ASSERT_TRUE(WaitUntil([&] { return client->Peer().Barriers() == 1; }));
    ASSERT_NE(Connection(), nullptr);
    EXPECT_EQ(Connection()->State(), TInterceptPop3ServerSpawnedSocket::TState::Collecting)
        << "the status line reached the mail program before the message";
    EXPECT_TRUE(screened.empty());
    RunUntilDone({&server, &client->Peer()});
    ExpectClean(server, "server");
    ExpectClean(client->Peer(), "mail program");
    EXPECT_EQ(screened, (std::vector<std::vector<std::string>>{{"Subject: one", "", "body"}}));
    EXPECT_TRUE(Logged("Sent: \"+OK 31 octets\"", 2, false));
    EXPECT_FALSE(Logged("Sent: \"body\"", 2, false)) << "message bodies are not logged";
    ASSERT_TRUE(WaitUntil([&] { return proxy.ActiveConnections() == 0; }));
}

TEST_F(InterceptPop3ServerTest, ByteStuffingIsRemovedForTheScreeningAndPutBackAfter) {
    const Script server = {"S: +OK",
                           "C: RETR 2",
                           "S: +OK",
                           "S: Subject: dots",
                           "S: ",
                           "S: ..leading dot",
                           "S: ..",
                           "S: ...",
                           "S: not.stuffed",
                           "S: .x",
                           "S: .",
                           "C: QUIT",
                           "S: +OK",
                           "S closes"};
    Script client = server;
    client.insert(client.begin() + 3, "S: X-Screened: 1");
    client[10] = "S: x";  // a lone leading dot that was not stuffed is dropped as the server meant
    Converse(server, client);
    ASSERT_EQ(screened.size(), 1u);
    EXPECT_EQ(screened[0], (std::vector<std::string>{"Subject: dots", "", ".leading dot", ".", "..",
                                                     "not.stuffed", "x"}));
}

TEST_F(InterceptPop3ServerTest, ANegativeRetrReturnsToRelayingAndMultiLineAnswersPassUnscreened) {
    Converse({"S: +OK ready",
              "C: RETR 9",
              "S: -ERR no such message",
              "C: STAT",
              "S: +OK 2 320",
              "C: TOP 1 2",
              "S: +OK top follows",
              "S: Subject: peek",
              "S: ",
              "S: ..dotted",
              "S: +OK this is body text",
              "S: .",
              "C: LIST",
              "S: +OK 2 messages",
              "S: 1 120",
              "S: 2 200",
              "S: .",
              "C: UIDL 2",
              "S: +OK 2 uid-two",
              "C: QUIT",
              "S: +OK",
              "S closes"});
    EXPECT_TRUE(screened.empty());
    EXPECT_TRUE(Logged("Sent: \"+OK this is body text\"", 2, false)) << "relayed line by line";
}

TEST_F(InterceptPop3ServerTest, TheSelfTestIsConfirmedWithoutAnyUpstreamConnection) {
    auto client = MailProgram({"C: ~~Intercept check~~", "S: ~~Intercept confirmed~~", "C: NOOP",
                               "C: ~~Intercept check~~", "S: ~~Intercept confirmed~~", "C closes"},
                              MapTo(110, "0.0.0.0"));
    RunUntilDone({&client->Peer()});
    ExpectClean(client->Peer(), "mail program");
    EXPECT_EQ(upstream.Accepted(), 0);
    ASSERT_TRUE(WaitUntil([&] { return proxy.ActiveConnections() == 0; }));
}

TEST_F(InterceptPop3ServerTest, ASecondRetrDuringACollectionIsScreenedToo) {
    Converse(
        {"S: +OK ready", "C: RETR 1", "S: +OK first", "S: Subject: first", "--", "C: RETR 2",
         "S: ", "S: body one", "S: .", "S: +OK second", "S: Subject: second", "S: ", "S: .",
         "C: QUIT", "S: +OK", "S closes"},
        {"S: +OK ready", "C: RETR 1", "S: +OK first", "--", "C: RETR 2", "S: X-Screened: 1",
         "S: Subject: first", "S: ", "S: body one", "S: .", "S: +OK second", "S: X-Screened: 2",
         "S: Subject: second", "S: ", "S: .", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_EQ(screened.size(), 2u);
}

TEST_F(InterceptPop3ServerTest, APipeliningMailProgramHasEveryMessageScreenedInOrder) {
    // The mail program sends everything at once, even before the greeting.
    const Script commands = {"C: CAPA",   "C: USER alice", "C: PASS secret", "C: STAT",
                             "C: LIST",   "C: UIDL",       "C: RETR 1",      "C: TOP 2 0",
                             "C: RETR 2", "C: LIST 2",     "C: RETR 7",      "C: UIDL 1",
                             "C: retr 3", "C: AUTH",       "C: QUIT"};
    Script server = {"S: +OK ready"};
    server.insert(server.end(), commands.begin(), commands.end());
    // "MARK" stands where the stand-in screening puts its line: in RETR answers only.
    const Script answers = {"S: +OK capabilities",
                            "S: TOP",
                            "S: UIDL",
                            "S: PIPELINING",
                            "S: .",
                            "S: +OK",
                            "S: +OK logged in",
                            "S: +OK 3 300",
                            "S: +OK",
                            "S: 1 100",
                            "S: 2 100",
                            "S: 3 100",
                            "S: .",
                            "S: +OK",
                            "S: 1 a",
                            "S: 2 b",
                            "S: 3 c",
                            "S: .",
                            "S: +OK 100 octets",
                            "MARK",
                            "S: Subject: m1",
                            "S: ",
                            "S: +OK looks like a status",
                            "S: .",
                            "S: +OK top",
                            "S: Subject: m2",
                            "S: ",
                            "S: .",
                            "S: +OK 100 octets",
                            "MARK",
                            "S: Subject: m2",
                            "S: ",
                            "S: -ERR looks like a status",
                            "S: ..",
                            "S: .",
                            "S: +OK 2 100",
                            "S: -ERR no message 7",
                            "S: +OK 1 a",
                            "S: +OK 100 octets",
                            "MARK",
                            "S: Subject: m3",
                            "S: ",
                            "S: .",
                            "S: +OK",
                            "S: PLAIN",
                            "S: .",
                            "S: +OK bye",
                            "S closes"};
    Script client = commands;
    client.push_back("S: +OK ready");
    int mark = 0;
    for (const std::string& step : answers) {
        if (step == "MARK")
            client.push_back("S: X-Screened: " + std::to_string(++mark));
        else
            client.push_back(step);
        if (step != "MARK") server.push_back(step);
    }
    Converse(server, client);
    ASSERT_EQ(screened.size(), 3u);
    EXPECT_EQ(screened[0],
              (std::vector<std::string>{"Subject: m1", "", "+OK looks like a status"}));
    EXPECT_EQ(screened[1],
              (std::vector<std::string>{"Subject: m2", "", "-ERR looks like a status", "."}));
    EXPECT_EQ(screened[2], (std::vector<std::string>{"Subject: m3", ""}));
}

TEST_F(InterceptPop3ServerTest, SaslChallengesAndResponsesAreNotTakenForCommands) {
    Converse({"S: +OK ready", "C: AUTH PLAIN", "S: + ", "C: AGFsaWNlAHNlY3JldA==", "S: +OK in",
              "C: AUTH LOGIN", "S: + VXNlcm5hbWU6", "C: YWxpY2U=", "S: + UGFzc3dvcmQ6", "C: *",
              "S: -ERR cancelled", "C: RETR 1", "S: +OK", "S: Subject: after", "S: .", "C: QUIT",
              "S: +OK", "S closes"},
             {"S: +OK ready", "C: AUTH PLAIN", "S: + ", "C: AGFsaWNlAHNlY3JldA==", "S: +OK in",
              "C: AUTH LOGIN", "S: + VXNlcm5hbWU6", "C: YWxpY2U=", "S: + UGFzc3dvcmQ6", "C: *",
              "S: -ERR cancelled", "C: RETR 1", "S: +OK", "S: X-Screened: 1", "S: Subject: after",
              "S: .", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_EQ(screened.size(), 1u);
}

TEST_F(InterceptPop3ServerTest, AfterStlsBytesPassUnchangedBothWaysAndThisIsLoggedOnce) {
    Converse({"S: +OK ready", "C: CAPA", "S: +OK", "S: STLS", "S: .", "C: STLS",
              "S: +OK Begin TLS negotiation", "C= \x16\x03\x01\x00\x05hello\r\n.\r\nRETR 1\r\n"s,
              "S= \x16\x03\x03\x00\x02\r\x00.\r\n\n\r"s,
              "C= ~~Intercept check~~\r\n"s + std::string(300000, '\xab') + "\x00\r"s,
              "S= "s + std::string(200000, '\0') + ".\r\n", "C closes", "S closes"});
    EXPECT_TRUE(screened.empty());
    int count = 0;
    for (const LogEntry& e : log)
        if (e.text.starts_with("STLS")) {
            ++count;
            EXPECT_EQ(e.detail, 10);
            EXPECT_TRUE(e.error);
        }
    EXPECT_EQ(count, 1);
}

TEST_F(InterceptPop3ServerTest, WithTlsScreeningAServerThatRefusesStlsLeavesTheDialogueInTheClear) {
    // Nothing is read from the mail program while STLS waits for its answer; a refusal
    // lets the dialogue go on as it would straight to the server, and it is screened.
    test::TempFolder folder;
    std::string error;
    auto authority = tls::TTlsAuthority::Open(folder.File("TLS"), error);
    ASSERT_TRUE(authority) << error;
    auto trust = tls::TUpstreamTrust::CreateWithoutSystemStore(authority->CertificatePath(),
                                                               nullptr, error);
    auto screening = tls::TTlsScreening::Make(std::move(authority), std::move(trust), error);
    ASSERT_TRUE(screening) << error;
    proxy.SetTlsScreening(screening.get());
    Converse({"S: +OK ready", "C: STLS", "S: -ERR not now", "C: RETR 1", "S: +OK",
              "S: Subject: plain", "S: .", "C: QUIT", "S: +OK", "S closes"},
             {"S: +OK ready", "C: STLS", "S: -ERR not now", "C: RETR 1", "S: +OK",
              "S: X-Screened: 1", "S: Subject: plain", "S: .", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_EQ(screened.size(), 1u);
    proxy.SetTlsScreening(nullptr);
}

TEST_F(InterceptPop3ServerTest, AnUnreachableServerGetsTheMailProgramAnErrAtOnce) {
    const int port = [] {
        QTcpServer probe;
        probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
        return probe.serverPort();
    }();
    auto client = MailProgram({"S: -ERR Gatemoor: cannot reach the mail server 127.0.0.1 "
                               "(Connection refused)",
                               "S closes"},
                              MapTo(static_cast<quint16>(port)));
    RunUntilDone({&client->Peer()});
    ExpectClean(client->Peer(), "mail program");
    EXPECT_TRUE(Logged("Mail program refused: cannot reach the mail server 127.0.0.1", 10, true));
}

TEST_F(InterceptPop3ServerTest, AConnectionWithoutAMappingGetsAnErrAtOnce) {
    auto client =
        MailProgram({"C: USER alice",
                     "S: -ERR Gatemoor: no mail server is known for this connection", "S closes"},
                    "127.66.251.251");
    RunUntilDone({&client->Peer()});
    ExpectClean(client->Peer(), "mail program");
    EXPECT_TRUE(Logged("Mail program refused: no mail server is known", 10, true));
    EXPECT_EQ(upstream.Accepted(), 0);
}

TEST_F(InterceptPop3ServerTest, AScreeningThatRaisesDeliversANoticeNamingTheKeptBackup) {
    proxy.SetOnInterceptEmail([](std::vector<std::string>& lines) -> TInterceptVerdict {
        lines.emplace_back("half-screened");  // what a failing screening may leave behind
        throw std::runtime_error("boom");
    });
    ScriptPeer& server = upstream.Expect({"S: +OK ready", "C: RETR 1", "S: +OK 60 octets",
                                          "S: From: Ann <ann@example.com>", "S: Subject: explode",
                                          "S: ", "S: ..text", "S: .", "C: NOOP", "S: +OK noop"});
    auto client =
        MailProgram({"S: +OK ready", "C: RETR 1", "S: +OK 60 octets"}, MapTo(upstream.Port()));
    server.SetOther(&client->Peer());
    client->Peer().SetOther(&server);
    ASSERT_TRUE(WaitUntil(
        [&] { return client->Peer().Unexpected().find("\r\n.\r\n") != std::string::npos; }));
    const std::string notice = client->Peer().Unexpected();
    EXPECT_TRUE(
        notice.starts_with("From: Ann <ann@example.com>\r\n"
                           "Subject: Gatemoor could not screen this message: explode\r\n"))
        << notice;
    EXPECT_NE(notice.find("\r\nContent-Type: text/plain; charset=us-ascii\r\n"), std::string::npos);
    EXPECT_NE(notice.find("The screening stopped with: boom\r\n"), std::string::npos);
    const std::size_t at = notice.find("Backup(");
    ASSERT_NE(at, std::string::npos) << notice;
    const std::size_t lineStart = notice.rfind("\r\n", at) + 2;
    const std::string path = notice.substr(lineStart, notice.find("\r\n", at) - lineStart);
    EXPECT_EQ(test::ReadFile(path),
              "From: Ann <ann@example.com>\r\nSubject: explode\r\n\r\n.text\r\nhalf-screened\r\n");
    EXPECT_TRUE(Logged("Screening failed (boom); the mail program got a notice", 10, true));

    // The session goes on.
    client->Peer().Socket()->write("NOOP\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server.Finished(); }));
    ASSERT_TRUE(WaitUntil([&] { return client->Peer().Unexpected().ends_with("+OK noop\r\n"); }));
}

// A screening that raises having lost the lines (they could not be read back) leaves
// nothing to keep: the answer stays unfinished, so the mail program keeps the message on
// the server, rather than getting a notice that names an empty backup.
TEST_F(InterceptPop3ServerTest, AScreeningThatRaisesWithoutTheLinesLeavesTheAnswerUnfinished) {
    proxy.SetOnInterceptEmail([](std::vector<std::string>& lines) -> TInterceptVerdict {
        lines.clear();
        throw std::runtime_error("cannot read back");
    });
    Converse({"S: +OK ready", "C: RETR 1", "S: +OK 30 octets", "S: Subject: lost", "S: ",
              "S: text", "S: .", "C closes"},
             {"S: +OK ready", "C: RETR 1", "S: +OK 30 octets", "S closes"});
    EXPECT_TRUE(Logged("Screening failed (cannot read back) and the message could not be kept", 10,
                       true));
}

TEST_F(InterceptPop3ServerTest, AServerThatClosesInTheMiddleOfAMessageDeliversNothingOfIt) {
    Converse(
        {"S: +OK ready", "C: RETR 1", "S: +OK", "S: Subject: cut", "S: ", "S: half", "S closes"},
        {"S: +OK ready", "C: RETR 1", "S: +OK", "S closes"});
    EXPECT_TRUE(screened.empty());
    EXPECT_TRUE(Logged("The server closed the connection in the middle of a message", 10, true));
}

TEST_F(InterceptPop3ServerTest, OtherMailProgramsAreServedWhileAMessageArrives) {
    std::vector<std::string> big;
    for (int i = 0; i < 20000; ++i)
        big.push_back("S: " + std::string(76, static_cast<char>('A' + i % 26)));
    Script slowServer = {"S: +OK ready", "C: RETR 1", "S: +OK big", "S: Subject: big", "S: "};
    slowServer.insert(slowServer.end(), big.begin(), big.end());
    slowServer.insert(slowServer.end(), {"==", "S: end", "S: .", "C: QUIT", "S: +OK", "S closes"});
    // Screened after the quick one, so it is the second.
    Script slowClient = {"S: +OK ready",     "C: RETR 1",       "S: +OK big",
                         "S: X-Screened: 2", "S: Subject: big", "S: "};
    slowClient.insert(slowClient.end(), big.begin(), big.end());
    slowClient.insert(slowClient.end(), {"S: end", "S: .", "C: QUIT", "S: +OK", "S closes"});
    ScriptPeer& slow = upstream.Expect(slowServer);
    auto slowMail = MailProgram(slowClient, MapTo(upstream.Port()));
    ASSERT_TRUE(WaitUntil([&] { return slow.Held(); }));

    Converse({"S: +OK quick", "C: RETR 1", "S: +OK", "S: Subject: quick", "S: .", "C: QUIT",
              "S: +OK", "S closes"},
             {"S: +OK quick", "C: RETR 1", "S: +OK", "S: X-Screened: 1", "S: Subject: quick",
              "S: .", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_FALSE(slowMail->Peer().Done()) << "the big message is still on its way";

    slow.Release();
    RunUntilDone({&slow, &slowMail->Peer()}, 20000);
    ExpectClean(slow, "slow server");
    ExpectClean(slowMail->Peer(), "slow mail program");
    ASSERT_EQ(screened.size(), 2u);
    EXPECT_EQ(screened[1].size(), big.size() + 3);
}

// Two messages of one pipelining session are screened at the same time, and the second
// is done first: the mail program still gets the first first, and what the server
// answered after them (NOOP) only after both.
TEST_F(InterceptPop3ServerTest, ASessionsAnswersKeepTheirOrderWhileItsMessagesAreScreenedAtOnce) {
    proxy.SetScreeningThreads(2);
    Gate secondDone;
    std::vector<std::string> finished;
    proxy.SetOnInterceptEmail([&](std::vector<std::string>& lines) {
        const std::string subject = SubjectOf(lines);
        if (subject == "first") secondDone.Wait();
        {
            std::lock_guard lock(screenedMutex);
            finished.push_back(subject);
        }
        if (subject == "second") secondDone.Open();
        lines.insert(lines.begin(), "X-Screened: " + subject);
        return TInterceptVerdict::Deliver;
    });
    Converse({"S: +OK ready", "C: RETR 1", "C: RETR 2", "C: NOOP", "S: +OK", "S: Subject: first",
              "S: ", "S: one", "S: .", "S: +OK", "S: Subject: second", "S: ", "S: two", "S: .",
              "S: +OK noop", "C: QUIT", "S: +OK", "S closes"},
             {"S: +OK ready", "C: RETR 1", "C: RETR 2", "C: NOOP", "S: +OK",
              "S: X-Screened: first", "S: Subject: first", "S: ", "S: one", "S: .", "S: +OK",
              "S: X-Screened: second", "S: Subject: second", "S: ", "S: two", "S: .",
              "S: +OK noop", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_EQ(finished, (std::vector<std::string>{"second", "first"})) << "screened at once";
}

// A small message is screened where it arrived, a larger one on a worker; a pipelining
// session gets them, and what followed, in the order it asked for them even when the
// small one is done long before the large one.
TEST_F(InterceptPop3ServerTest, SmallMessagesAreScreenedInPlaceAndKeepTheirPlaceBehindLargeOnes) {
    proxy.SetScreenInPlaceBytes(100);
    const std::thread::id loop = std::this_thread::get_id();
    Gate largeGate;
    std::vector<std::pair<std::string, bool>> where;  // subject, screened in place
    proxy.SetOnInterceptEmail([&](std::vector<std::string>& lines) {
        const std::string subject = SubjectOf(lines);
        const bool inPlace = std::this_thread::get_id() == loop;
        if (subject == "large") largeGate.Wait();
        {
            std::lock_guard lock(screenedMutex);
            where.emplace_back(subject, inPlace);
        }
        lines.insert(lines.begin(), "X-Screened: " + subject);
        return TInterceptVerdict::Deliver;
    });
    const std::string body(120, 'x');  // takes "large" past 100 bytes
    ScriptPeer& server = upstream.Expect(
        {"S: +OK ready", "C: RETR 1", "C: RETR 2", "C: NOOP", "S: +OK", "S: Subject: large",
         "S: ", "S: " + body, "S: .", "S: +OK", "S: Subject: small", "S: ", "S: two", "S: .",
         "S: +OK noop", "C: QUIT", "S: +OK", "S closes"});
    auto client = MailProgram(
        {"S: +OK ready", "C: RETR 1", "C: RETR 2", "C: NOOP", "S: +OK", "S: X-Screened: large",
         "S: Subject: large", "S: ", "S: " + body, "S: .", "S: +OK", "S: X-Screened: small",
         "S: Subject: small", "S: ", "S: two", "S: .", "S: +OK noop", "C: QUIT", "S: +OK",
         "S closes"},
        MapTo(upstream.Port()));
    server.SetOther(&client->Peer());
    client->Peer().SetOther(&server);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(screenedMutex);
        return largeGate.Waiting() == 1 && !where.empty();
    }));
    test::Spin(100);
    EXPECT_FALSE(client->Peer().Done()) << "the small message waits behind the large one";
    largeGate.Open();
    RunUntilDone({&server, &client->Peer()});
    ExpectClean(server, "server");
    ExpectClean(client->Peer(), "mail program");
    EXPECT_EQ(where, (std::vector<std::pair<std::string, bool>>{{"small", true}, {"large", false}}));
}

TEST_F(InterceptPop3ServerTest, OtherSessionsAreServedWhileAMessageIsScreened) {
    proxy.SetScreeningThreads(2);
    Gate slowGate;
    proxy.SetOnInterceptEmail([&](std::vector<std::string>& lines) {
        if (SubjectOf(lines) == "slow") slowGate.Wait();
        lines.insert(lines.begin(), "X-Screened: " + SubjectOf(lines));
        return TInterceptVerdict::Deliver;
    });
    ScriptPeer& slow = upstream.Expect({"S: +OK ready", "C: RETR 1", "S: +OK", "S: Subject: slow",
                                        "S: .", "C: QUIT", "S: +OK", "S closes"});
    auto slowMail = MailProgram({"S: +OK ready", "C: RETR 1", "S: +OK", "S: X-Screened: slow",
                                 "S: Subject: slow", "S: .", "C: QUIT", "S: +OK", "S closes"},
                                MapTo(upstream.Port()));
    slow.SetOther(&slowMail->Peer());
    slowMail->Peer().SetOther(&slow);
    ASSERT_TRUE(WaitUntil([&] { return slowGate.Waiting() == 1; }));

    Converse({"S: +OK quick", "C: RETR 1", "S: +OK", "S: Subject: quick", "S: .", "C: QUIT",
              "S: +OK", "S closes"},
             {"S: +OK quick", "C: RETR 1", "S: +OK", "S: X-Screened: quick", "S: Subject: quick",
              "S: .", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_FALSE(slowMail->Peer().Done()) << "the slow message is still being screened";

    slowGate.Open();
    RunUntilDone({&slow, &slowMail->Peer()});
    ExpectClean(slow, "slow server");
    ExpectClean(slowMail->Peer(), "slow mail program");
}

TEST_F(InterceptPop3ServerTest, AServerThatClosesWhileAMessageIsScreenedStillHasItDelivered) {
    Gate gate;
    proxy.SetOnInterceptEmail([&](std::vector<std::string>& lines) {
        gate.Wait();
        lines.insert(lines.begin(), "X-Screened: late");
        return TInterceptVerdict::Deliver;
    });
    ScriptPeer& server = upstream.Expect({"S: +OK ready", "C: RETR 1", "C: QUIT", "S: +OK",
                                          "S: Subject: last", "S: .", "S: +OK bye", "S closes"});
    auto client = MailProgram({"S: +OK ready", "C: RETR 1", "C: QUIT", "S: +OK",
                               "S: X-Screened: late", "S: Subject: last", "S: .", "S: +OK bye",
                               "S closes"},
                              MapTo(upstream.Port()));
    server.SetOther(&client->Peer());
    client->Peer().SetOther(&server);
    ASSERT_TRUE(WaitUntil([&] { return server.Finished() && gate.Waiting() == 1; }));
    test::Spin(100);
    EXPECT_FALSE(client->Peer().Done()) << "the session waits for its message";
    gate.Open();
    RunUntilDone({&client->Peer()});
    ExpectClean(client->Peer(), "mail program");
}

TEST_F(InterceptPop3ServerTest, AMessageTheScreeningLeavesOnTheServerEndsTheSessionUnfinished) {
    proxy.SetOnInterceptEmail([](std::vector<std::string>& lines) {
        lines.clear();
        return TInterceptVerdict::LeaveOnServer;
    });
    Converse({"S: +OK ready", "C: RETR 1", "C: DELE 1", "C: QUIT", "S: +OK", "S: Subject: kept",
              "S: .", "S: +OK deleted", "S: +OK bye", "C closes"},
             {"S: +OK ready", "C: RETR 1", "C: DELE 1", "C: QUIT", "S: +OK", "S closes"});
    EXPECT_TRUE(Logged("The session was closed with the answer unfinished, so the mail program "
                       "leaves the message on the server.",
                       10, true));
}

// A server that sends more than the limit for one answer (in lines, or in one line that
// never ends) has the session closed: nothing of that answer reaches the mail program,
// which keeps the message on the server, and the proxy holds no more than the limit.
TEST_F(InterceptPop3ServerTest, AnAnswerOverTheLimitEndsTheSessionWithItUnfinished) {
    constexpr std::size_t kLimit = 64 * 1024;
    std::string lines;
    while (lines.size() < 2 * kLimit)
        lines += std::string(98, 'x') + "\r\n";
    const struct {
        const char* name;
        Script server;
        Script client;
    } cases[] = {
        {"a message of many lines",
         {"S: +OK ready", "C: RETR 1", "S: +OK", "S: Subject: big", "S= " + lines, "==",
          "C closes"},
         {"S: +OK ready", "C: RETR 1", "S: +OK", "S closes"}},
        {"a message line that never ends",
         {"S: +OK ready", "C: RETR 1", "S: +OK", "S= " + std::string(2 * kLimit, 'y'), "==",
          "C closes"},
         {"S: +OK ready", "C: RETR 1", "S: +OK", "S closes"}},
        {"a greeting that never ends",
         {"S= +OK " + std::string(2 * kLimit, 'z'), "==", "C closes"},
         {"S closes"}},
    };
    proxy.SetMaxMessageBytes(kLimit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer& server = upstream.Expect(c.server);
        auto client = MailProgram(c.client, MapTo(upstream.Port()));
        server.SetOther(&client->Peer());
        client->Peer().SetOther(&server);
        RunUntilDone({&client->Peer()});
        ExpectClean(client->Peer(), "mail program");
        server.Release();
        RunUntilDone({&server});
        ExpectClean(server, "server");
        EXPECT_TRUE(Logged("The session was closed with the answer unfinished, so the mail "
                           "program leaves the message on the server (the server's answer holds "
                           "more than 65536 bytes",
                           10, true));
    }
    EXPECT_TRUE(screened.empty());
}

// --- activation --------------------------------------------------------------------------

class FlakyProxy : public TInterceptPop3Server {
public:
    int failures = 0;
    std::vector<int> ports;

protected:
    int OpenListeningSocket(int port) override {
        ports.push_back(port);
        if (failures > 0) {
            --failures;
            throw EVornServerListen("in use");
        }
        return TInterceptPop3Server::OpenListeningSocket(port);
    }
};

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMessageDlgHandler([this](const TMessageDlgRequest& request) {
            requests.push_back(request);
            return answers.empty() ? mrAbort : answers[requests.size() - 1];
        });
    }
    void TearDown() override { SetMessageDlgHandler({}); }
    std::vector<TMessageDlgRequest> requests;
    std::vector<int> answers;
};

TEST_F(ActivationTest, PortsGrowByRandomStepsAndTheUserIsAskedAfterElevenFailures) {
    FlakyProxy proxy;
    proxy.failures = 14;
    answers = {mrRetry};
    ASSERT_TRUE(ActivateInterceptPop3Server(proxy));
    EXPECT_TRUE(proxy.Active());
    ASSERT_GE(proxy.ports.size(), 15u);
    EXPECT_GE(proxy.ports[0], 1000);
    EXPECT_LE(proxy.ports[0], 1099);
    for (std::size_t i = 1; i < proxy.ports.size(); ++i) {
        EXPECT_GE(proxy.ports[i], proxy.ports[i - 1]);
        EXPECT_LE(proxy.ports[i], proxy.ports[i - 1] + 99);
    }
    EXPECT_EQ(proxy.Port(), proxy.ports.back());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Text, kListenFailedText);
    EXPECT_EQ(requests[0].Buttons, mbAbort | mbRetry);
}

TEST_F(ActivationTest, AbortingGivesUpAfterElevenAttempts) {
    FlakyProxy proxy;
    proxy.failures = 1000;
    EXPECT_FALSE(ActivateInterceptPop3Server(proxy));
    EXPECT_FALSE(proxy.Active());
    EXPECT_EQ(proxy.ports.size(), 11u);
    EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
}  // namespace gatemoor
