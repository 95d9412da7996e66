// The proxy between real POP3 clients (curl, Python's poplib, mpop) and a real server
// (a private Dovecot), with the real screening: what the screening leaves alone arrives
// byte for byte as it does straight from Dovecot, and every retrieved message is screened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/InterceptPop3Server.h"
#include "network/LSPTables.h"
#include "screening/FileExtensions.h"
#include "screening/ProcessIncoming.h"
#include "screening/ReceivedMessage.h"
#include "support/DovecotServer.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::DovecotServer;
using test::ProgramRun;
using test::CorpusFolder;
using test::InvoiceMessage;
using test::RunProgram;
using test::kExePayload;
using test::kNoticeMark;

constexpr const char* kProxyHost = "127.0.0.1";
constexpr int kClientTimeoutMs = 60000;

struct Message {
    std::string name;
    std::string bytes;
};

// Messages that other programs may read differently, all plain text the screening has no
// reason to touch.
std::vector<Message> TrickyMessages() {
    const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: ";
    return {
        {"lone CR", head + "lone CR\r\n\r\nbefore\rafter\r\n"},
        {"lone LF", head + "lone LF\r\n\r\nbefore\nafter\r\n"},
        {"NUL byte", head + "NUL\r\n\r\nbefore\0after\r\n"s},
        {"dot lines", head + "dots\r\n\r\n.\r\n..\r\n.leading\r\n...\r\n. space\r\nend\r\n"},
        {"20000-character line", head + "long\r\n\r\n" + std::string(20000, 'x') + "\r\nend\r\n"},
        {"no line end at the end", head + "no end\r\n\r\nfirst\r\nlast line without end"},
    };
}

std::vector<Message> CorpusSample() {
    std::vector<Message> sample;
    const std::string folder = CorpusFolder();
    std::ifstream manifest(folder + "/MANIFEST.tsv");
    std::vector<std::string> names;
    std::string line;
    std::getline(manifest, line);
    while (std::getline(manifest, line)) {
        const std::size_t tab = line.find('\t');
        std::size_t field = 0;
        std::size_t at = 0;
        std::string bytes;
        for (std::size_t i = 0; i <= line.size(); ++i)
            if (i == line.size() || line[i] == '\t') {
                if (field == 3) bytes = line.substr(at, i - at);
                ++field;
                at = i + 1;
            }
        if (!bytes.empty() && std::stoul(bytes) < 200000) names.push_back(line.substr(0, tab));
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); i += 100)
        sample.push_back({names[i], test::ReadFile(folder + "/" + names[i])});
    return sample;
}

// What the mail program should get for a message as it came straight from the server
// (CR LF lines): the message itself when the screening leaves it alone, or the screened
// message when that is changed without a notice. A message with a notice (whose report
// link differs each time) answers with `noticed`.
std::string Screened(const std::string& received, TFileExtensionList& extensions, bool& noticed) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < received.size()) {
        std::size_t end = received.find("\r\n", start);
        if (end == std::string::npos) end = received.size();
        lines.push_back(received.substr(start, end - start));
        start = end + 2;
    }
    const TScreeningOutcome outcome = ProcessIncomingEmail(lines, extensions);
    noticed = outcome.noticed;
    if (!outcome.changed) return received;
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

// Compares what came through the proxy with what the screening makes of the direct copy.
void ExpectScreenedCopy(const std::string& proxied, const std::string& direct,
                        TFileExtensionList& extensions) {
    bool noticed = false;
    const std::string expected = Screened(direct, extensions, noticed);
    if (noticed)
        EXPECT_NE(proxied.find(kNoticeMark), std::string::npos) << proxied.substr(0, 2000);
    else
        EXPECT_EQ(proxied, expected);
}

// Above the size the screening holds in memory, and changed by it (a script in its
// HTML): it goes out of the message model in pieces.
std::string LargeChangedMessage() {
    std::string message =
        "From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
        "<html><body>Figures.<script>alert(1)</script></body></html>\r\n--b\r\n"
        "Content-Type: application/pdf; name=\"f.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    while (message.size() <= kMaxHeldMessageBytes + 4096)
        message += std::string(76, 'A' + message.size() % 26) + "\r\n";
    return message + "--b--\r\n";
}

class ProxyEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!DovecotServer::Unavailable().empty()) return;
        folder_ = new test::TempFolder();
        dovecot_ = new DovecotServer(folder_->File("dovecot"));
        for (const Message& m : TrickyMessages())
            dovecot_->AddMessage("alice", m.bytes);
        dovecot_->AddMessage("alice", InvoiceMessage("Your invoice"));
        if (fs::exists(CorpusFolder() + "/MANIFEST.tsv"))
            for (const Message& m : CorpusSample())
                dovecot_->AddMessage("alice", m.bytes);
        dovecot_->AddMessage("carol", LargeChangedMessage());
        for (int i = 1; i <= 4; ++i)
            dovecot_->AddMessage("bob", i == 3 ? "Subject: plain\r\n\r\nnothing to see\r\n"
                                               : InvoiceMessage("Invoice " + std::to_string(i)));
        std::string error;
        if (!dovecot_->Start(error)) {
            startError_ = new std::string(error);
            delete dovecot_;
            dovecot_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete dovecot_;
        dovecot_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override {
        if (const std::string why = DovecotServer::Unavailable(); !why.empty())
            GTEST_SKIP() << "private Dovecot unavailable: " << why;
        ASSERT_NE(dovecot_, nullptr) << (startError_ ? *startError_ : std::string());
        LspTablesModuleStart();
        extensions.LoadDefaults();
        proxy.SetPort(0);
        proxy.SetActive(true);
        proxy.SetOnInterceptEmail(ScreeningInterceptHandler(extensions));
    }
    void TearDown() override { LspTablesModuleEnd(); }

    // A mapping for the next session, as the redirection makes it; answers the address
    // the client connects from (to the proxy on 127.0.0.1), as the redirection binds it.
    std::string MapSession() {
        static int serial = 0;
        ++serial;
        const std::string local = "127.66." + std::to_string(1 + serial % 250) + "." +
                                  std::to_string(1 + ::getpid() % 250);
        TIPMappingRec entry;
        entry.Local = MakeSockAddr(TextToAddress(local), static_cast<std::uint16_t>(proxy.Port()));
        entry.Orig = MakeSockAddr(TextToAddress(dovecot_->Address()), DovecotServer::kPort);
        IPMappingTable()->Add(entry);
        return local;
    }

    // `source`: the address the client binds its side to, if any.
    std::string Curl(const std::string& host, int port, int number,
                     const std::string& source = {}, const std::string& user = "alice") {
        std::vector<std::string> command{"curl", "-sS", "--max-time", "50", "-u",
                                         user + ":" + DovecotServer::kPassword};
        if (!source.empty()) command.insert(command.end(), {"--interface", source});
        command.push_back("pop3://" + host + ":" + std::to_string(port) + "/" +
                          std::to_string(number));
        const ProgramRun run = RunProgram(command, kClientTimeoutMs);
        EXPECT_TRUE(run.finished && run.exitCode == 0) << "curl: " << run.errors;
        return run.output;
    }
    std::string CurlDirect(int number) {
        return Curl(dovecot_->Address(), DovecotServer::kPort, number);
    }
    std::string CurlProxied(int number) {
        return Curl(kProxyHost, proxy.Port(), number, MapSession());
    }

    // Every message of alice's in one poplib session, each as its lines joined by CR LF.
    std::vector<std::string> Poplib(const std::string& host, int port, int count,
                                    const std::string& source = {}) {
        const std::string script =
            "import poplib, socket, sys\n"
            "poplib._MAXLINE = 1 << 20  # lines of 20,000 characters\n"
            "class POP3(poplib.POP3):\n"
            "    def _create_socket(self, timeout):\n"
            "        source = (sys.argv[5], 0) if sys.argv[5] else None\n"
            "        return socket.create_connection((self.host, self.port), timeout, source)\n"
            "p = POP3(sys.argv[1], int(sys.argv[2]), timeout=50)\n"
            "p.user('alice'); p.pass_(sys.argv[3])\n"
            "for n in range(1, int(sys.argv[4]) + 1):\n"
            "    resp, lines, octets = p.retr(n)\n"
            "    sys.stdout.buffer.write(b'\\r\\n'.join(lines) + b'\\r\\n\\x00END\\x00')\n"
            "p.quit()\n";
        const ProgramRun run =
            RunProgram({"python3", "-c", script, host, std::to_string(port),
                        DovecotServer::kPassword, std::to_string(count), source},
                       kClientTimeoutMs);
        EXPECT_TRUE(run.finished && run.exitCode == 0) << "poplib: " << run.errors;
        std::vector<std::string> messages;
        std::size_t start = 0;
        const std::string mark = "\0END\0"s;
        for (std::size_t end; (end = run.output.find(mark, start)) != std::string::npos;
             start = end + mark.size())
            messages.push_back(run.output.substr(start, end - start));
        return messages;
    }

    static test::TempFolder* folder_;
    static DovecotServer* dovecot_;
    static std::string* startError_;
    TFileExtensionList extensions;
    TInterceptPop3Server proxy;
};

test::TempFolder* ProxyEndToEndTest::folder_ = nullptr;
DovecotServer* ProxyEndToEndTest::dovecot_ = nullptr;
std::string* ProxyEndToEndTest::startError_ = nullptr;

TEST_F(ProxyEndToEndTest, WithCurlWhatTheScreeningLeavesAloneArrivesByteForByte) {
    const std::vector<Message> tricky = TrickyMessages();
    const int count = dovecot_->MessageCount("alice");
    int unchanged = 0;
    for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        const std::string direct = CurlDirect(n);
        const std::string proxied = CurlProxied(n);
        ASSERT_FALSE(direct.empty());
        if (n <= static_cast<int>(tricky.size())) {
            SCOPED_TRACE(tricky[static_cast<std::size_t>(n) - 1].name);
            EXPECT_EQ(proxied, direct);
        } else {
            ExpectScreenedCopy(proxied, direct, extensions);
        }
        if (proxied == direct) ++unchanged;
    }
    // Some corpus messages pass the screening unchanged; without the corpus only the tricky
    // ones are there.
    const bool withCorpus = count > static_cast<int>(tricky.size()) + 1;
    EXPECT_GE(unchanged, static_cast<int>(tricky.size()) + (withCorpus ? 3 : 0));
}

TEST_F(ProxyEndToEndTest, ALargeChangedMessageArrivesWithItsAttachmentAsItCame) {
    const std::string original = LargeChangedMessage();
    const std::string proxied = Curl(kProxyHost, proxy.Port(), 1, MapSession(), "carol");
    EXPECT_NE(proxied.find(kNoticeMark), std::string::npos) << proxied.substr(0, 2000);
    EXPECT_EQ(proxied.find("<script>"), std::string::npos);
    const std::size_t attachment = original.find("Content-Type: application/pdf");
    ASSERT_NE(attachment, std::string::npos);
    EXPECT_TRUE(proxied.ends_with(original.substr(attachment))) << "the attachment and the closing delimiter";
}

TEST_F(ProxyEndToEndTest, AnExecutableAttachmentArrivesRemovedWithTheNotice) {
    const int invoice = static_cast<int>(TrickyMessages().size()) + 1;
    const std::string direct = CurlDirect(invoice);
    ASSERT_NE(direct.find(kExePayload), std::string::npos);
    const std::string proxied = CurlProxied(invoice);
    EXPECT_EQ(proxied.find(kExePayload), std::string::npos) << proxied;
    EXPECT_NE(proxied.find(kNoticeMark), std::string::npos) << proxied;
    EXPECT_NE(proxied.find("Subject: Your invoice\r\n"), std::string::npos);
}

TEST_F(ProxyEndToEndTest, WithPoplibTheSameMessagesArriveAsStraightFromDovecot) {
    const int count = dovecot_->MessageCount("alice");
    const std::vector<std::string> direct =
        Poplib(dovecot_->Address(), DovecotServer::kPort, count);
    const std::vector<std::string> proxied = Poplib(kProxyHost, proxy.Port(), count, MapSession());
    ASSERT_EQ(direct.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(proxied.size(), direct.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        if (i < TrickyMessages().size())
            EXPECT_EQ(proxied[i], direct[i]);
        else
            ExpectScreenedCopy(proxied[i], direct[i], extensions);
    }
}

TEST_F(ProxyEndToEndTest, WithMpopWhichPipelinesEveryMessageOfTheSessionIsScreened) {
    test::TempFolder mail;
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(mail.File("Maildir/") + sub);
    // The most commands that waited for their answers at one time.
    std::size_t mostPending = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        for (TVornServerSpawnedSocket* c : proxy.Connections())
            mostPending = std::max(
                mostPending, static_cast<TInterceptPop3ServerSpawnedSocket*>(c)->PendingCommands());
    });
    sampler.start(0);
    const ProgramRun run = RunProgram(
        {"mpop", std::string("--host=") + kProxyHost, "--source-ip=" + MapSession(),
         "--port=" + std::to_string(proxy.Port()), "--tls=off",
         "--auth=user", "--user=bob",
         "--passwordeval=echo " + std::string(DovecotServer::kPassword), "--pipelining=on",
         "--keep=on", "--received-header=off", "--uidls-file=" + mail.File("uidls"),
         "--deliver=maildir," + mail.File("Maildir"), "--timeout=50", "--quiet"},
        kClientTimeoutMs);
    sampler.stop();
    ASSERT_TRUE(run.finished && run.exitCode == 0) << "mpop: " << run.output << run.errors;
    EXPECT_GE(mostPending, 3u) << "mpop sent its commands without waiting for the answers";

    int withExe = 0;
    int noticed = 0;
    int plain = 0;
    for (const auto& entry : fs::directory_iterator(mail.File("Maildir/new"))) {
        const std::string message = test::ReadFile(entry.path().string());
        if (message.find(kExePayload) != std::string::npos) ++withExe;
        if (message.find(kNoticeMark) != std::string::npos) ++noticed;
        if (message.find("nothing to see") != std::string::npos) ++plain;
    }
    EXPECT_EQ(withExe, 0);
    EXPECT_EQ(noticed, 3);
    EXPECT_EQ(plain, 1);
}

}  // namespace
}  // namespace gatemoor
