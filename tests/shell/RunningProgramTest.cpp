// The running program end to end, as a user runs it: `gatemoor --unattended` on a fresh
// program folder, a private Dovecot on port 110 of a loopback address, and real mail
// programs (curl, Python's poplib, mpop, fetchmail) started under the redirection library
// with gatemoor-run and configured for Dovecot, not for the proxy. What the screening
// leaves alone arrives byte for byte; a dangerous message arrives screened; the notice's
// links are answered; other connections are never announced; a second start ends at
// once; with the program killed the mail programs still get their mail directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "foundation/Installation.h"
#include "foundation/SettingsCatalogue.h"
#include "platform/SettingsStore.h"
#include "support/DovecotServer.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::DovecotServer;
using test::ProgramRun;
using test::InvoiceMessage;
using test::RunProgram;
using test::kExePayload;
using test::kNoticeMark;

constexpr int kStartTimeoutMs = 30000;
constexpr int kClientTimeoutMs = 30000;

// alice's mailbox: messages the screening leaves alone, then a dangerous one.
std::vector<std::string> AliceMessages() {
    const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: ";
    return {
        head + "plain\r\n\r\nnothing to see here\r\n",
        head + "lone CR and LF\r\n\r\nbefore\rafter\r\nbefore\nafter\r\n",
        head + "dots\r\n\r\n.\r\n..\r\n.leading\r\n...\r\nend\r\n",
        head + "long line\r\n\r\n" + std::string(5000, 'x') + "\r\nend\r\n",
        InvoiceMessage("Your invoice"),
    };
}
constexpr int kAliceDangerous = 5;

// poplib's messages, each ended by a NUL-framed mark.
std::vector<std::string> Split(const std::string& output) {
    const std::string mark = "\0END\0"s;
    std::vector<std::string> messages;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find(mark, start)) != std::string::npos;
         start = end + mark.size())
        messages.push_back(output.substr(start, end - start));
    return messages;
}

int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The program under test, read line by line from its standard output.
class Program {
public:
    explicit Program(const QProcessEnvironment& environment) {
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
    }
    ~Program() { Kill(); }

    void Start(const std::vector<std::string>& arguments) {
        QStringList list;
        for (const std::string& argument : arguments)
            list << QString::fromStdString(argument);
        process_.start(QStringLiteral(GATEMOOR_PROGRAM), list);
    }
    // Waits for a line that starts with `prefix`; false at the end of the output or the
    // time limit. Lines before it are kept in Lines().
    bool WaitForLine(const std::string& prefix, int timeoutMs, std::string* line = nullptr) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (process_.canReadLine()) {
                std::string read = process_.readLine().toStdString();
                while (!read.empty() && (read.back() == '\n' || read.back() == '\r'))
                    read.pop_back();
                lines_.push_back(read);
                if (read.starts_with(prefix)) {
                    if (line) *line = read;
                    return true;
                }
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0) return false;
            if (!process_.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 500))) &&
                process_.state() == QProcess::NotRunning && !process_.canReadLine())
                return false;
        }
    }
    bool WaitForEnd(int timeoutMs) {
        const bool ended = process_.waitForFinished(timeoutMs);
        if (ended) WaitForLine("\x01never", 0);  // keep what is left
        return ended;
    }
    [[nodiscard]] int ExitCode() const {
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    [[nodiscard]] pid_t Pid() const { return static_cast<pid_t>(process_.processId()); }
    [[nodiscard]] const std::vector<std::string>& Lines() const { return lines_; }
    [[nodiscard]] std::string Errors() { return process_.readAllStandardError().toStdString(); }
    void Signal(int signal) const {
        if (Pid() > 0) ::kill(Pid(), signal);
    }
    void Kill() {
        if (process_.state() == QProcess::NotRunning) return;
        Signal(SIGKILL);
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
    std::vector<std::string> lines_;
};

class RunningProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!DovecotServer::Unavailable().empty()) return;
        folder_ = new test::TempFolder();
        dovecot_ = new DovecotServer(folder_->File("dovecot"));
        for (const std::string& message : AliceMessages())
            dovecot_->AddMessage("alice", message);
        for (int i = 1; i <= 4; ++i)
            dovecot_->AddMessage("bob", i == 3 ? "Subject: plain\r\n\r\nnothing to see\r\n"
                                               : InvoiceMessage("Invoice " + std::to_string(i)));
        std::string error;
        if (!dovecot_->Start(error)) {
            setupError_ = new std::string("Dovecot: " + error);
            return;
        }
        // A fresh program folder, settings store, runtime folder, session configuration,
        // library folder and shared block: nothing of this machine's own Gatemoor.
        environment_ = new QProcessEnvironment(QProcessEnvironment::systemEnvironment());
        const std::vector<std::pair<const char*, std::string>> folders = {
            {"GATEMOOR_HOME", "home"},         {"GATEMOOR_SETTINGS_DIR", "settings"},
            {"GATEMOOR_BUS_DIR", "bus"},       {"XDG_RUNTIME_DIR", "runtime"},
            {"XDG_CONFIG_HOME", "config"},     {"GATEMOOR_LIB_DIR", "lib"},
        };
        for (const auto& [name, sub] : folders) {
            fs::create_directories(folder_->File(sub));
            ::chmod(folder_->File(sub).c_str(), 0700);
            environment_->insert(QString::fromLatin1(name), QString::fromStdString(folder_->File(sub)));
        }
        shm_ = new std::string("/gatemoor-lsp-e2e-" + std::to_string(::getpid()));
        environment_->insert(QStringLiteral("GATEMOOR_LSP_SHM"), QString::fromStdString(*shm_));
        environment_->remove(QStringLiteral("LD_PRELOAD"));
        environment_->remove(QStringLiteral("GATEMOOR_RESTARTED"));
        // A sanitizer build runs the program under the preload too.
        environment_->insert(QStringLiteral("ASAN_OPTIONS"),
                             environment_->value(QStringLiteral("ASAN_OPTIONS")) +
                                 QStringLiteral(":verify_asan_link_order=0"));
        // Every interception decision goes to the activity log.
        platform::SetSettingsFolder(folder_->File("settings"));
        WriteSetting(settings::kLogDetail, 10);
        platform::SetSettingsFolder(test::TestRoot() + "/settings");

        program_ = new Program(*environment_);
        program_->Start({"--unattended", "--report-port", "0"});
        if (!program_->WaitForLine("running", kStartTimeoutMs))
            setupError_ = new std::string("gatemoor did not start: " + Joined(program_->Lines()) +
                                          program_->Errors());
    }
    static void TearDownTestSuite() {
        delete program_;
        program_ = nullptr;
        delete dovecot_;
        dovecot_ = nullptr;
        if (shm_) ::shm_unlink(shm_->c_str());
        delete shm_;
        shm_ = nullptr;
        delete environment_;
        environment_ = nullptr;
        delete folder_;
        folder_ = nullptr;
        delete setupError_;
        setupError_ = nullptr;
    }

    void SetUp() override {
        if (const std::string why = DovecotServer::Unavailable(); !why.empty())
            GTEST_SKIP() << "private Dovecot unavailable: " << why;
        ASSERT_EQ(setupError_, nullptr) << *setupError_;
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }

    // The environment of a mail program of this user's session: the program's bus and
    // shared block, and nothing preloaded unless through gatemoor-run.
    static std::vector<std::string> ClientEnvironment() {
        std::vector<std::string> entries;
        for (const char* name : {"GATEMOOR_BUS_DIR", "GATEMOOR_LSP_SHM", "GATEMOOR_LIB_DIR",
                                 "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"})
            entries.push_back(std::string(name) + "=" +
                              environment_->value(QString::fromLatin1(name)).toStdString());
        entries.emplace_back("LD_PRELOAD=");
        return entries;
    }
    // A mail program started covered by the library.
    static ProgramRun Covered(std::vector<std::string> args, int timeoutMs = kClientTimeoutMs) {
        args.insert(args.begin(), GATEMOOR_RUN);
        return RunProgram(args, timeoutMs, {}, ClientEnvironment());
    }
    static ProgramRun Uncovered(const std::vector<std::string>& args) {
        return RunProgram(args, kClientTimeoutMs, {}, ClientEnvironment());
    }

    static std::vector<std::string> Curl(int number) {
        return {"curl", "-sS", "--max-time", "20", "-u", "alice:"s + DovecotServer::kPassword,
                "pop3://" + dovecot_->Address() + "/" + std::to_string(number)};
    }

    static std::string ActivityLog() {
        std::string text;
        for (const auto& entry : fs::directory_iterator(folder_->File("home/Log")))
            text += test::ReadFile(entry.path().string());
        return text;
    }
    // The port that the report service took (the program was given 0).
    static std::string ReportPort() {
        for (const std::string& line : program_->Lines())
            if (line.starts_with("report service listening on 127.0.0.1:"))
                return line.substr(line.rfind(':') + 1);
        return {};
    }
    static int Redirected() { return Count(ActivityLog(), " redirected to 127.66."); }
    static int Announced() { return Count(ActivityLog(), "S=Interception,"); }

    static test::TempFolder* folder_;
    static DovecotServer* dovecot_;
    static QProcessEnvironment* environment_;
    static std::string* shm_;
    static Program* program_;
    static std::string* setupError_;
};

test::TempFolder* RunningProgramTest::folder_ = nullptr;
DovecotServer* RunningProgramTest::dovecot_ = nullptr;
QProcessEnvironment* RunningProgramTest::environment_ = nullptr;
std::string* RunningProgramTest::shm_ = nullptr;
Program* RunningProgramTest::program_ = nullptr;
std::string* RunningProgramTest::setupError_ = nullptr;

TEST_F(RunningProgramTest, StartsEveryStepInOrderOnAFreshProgramFolder) {
    // The first start installs the session preload and goes on under it in its own
    // process; the steps follow in their order.
    const std::vector<std::string>& lines = program_->Lines();
    const std::vector<std::string> expected = {
        "redirection library installed in the session preload",
        "restarting under the redirection library",
        "report service listening on 127.0.0.1:",
        "POP3 proxy listening on 127.0.0.1:",
        "interception confirmed",
        "self-test passed",
        "running",
    };
    ASSERT_EQ(lines.size(), expected.size()) << Joined(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
    EXPECT_TRUE(fs::exists(folder_->File("config/environment.d/60-gatemoor-preload.conf")));
    EXPECT_TRUE(fs::exists(folder_->File("home/inst_lsp")));
    EXPECT_TRUE(fs::exists(folder_->File("home/libVornLspV6.so.bak")));
    // The uninstaller's record of the installation.
    platform::SetSettingsFolder(folder_->File("settings"));
    EXPECT_TRUE(ReadInstallDay().has_value());
    EXPECT_TRUE(ReadUninstallMarker().has_value());
    platform::SetSettingsFolder(test::TestRoot() + "/settings");
}

TEST_F(RunningProgramTest, CurlAndPoplibGetWhatTheScreeningLeavesAloneByteForByte) {
    const int before = Redirected();
    for (int n = 1; n <= kAliceDangerous; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        const ProgramRun direct = Uncovered(Curl(n));
        const ProgramRun covered = Covered(Curl(n));
        ASSERT_TRUE(direct.finished && direct.exitCode == 0) << direct.errors;
        ASSERT_TRUE(covered.finished && covered.exitCode == 0) << covered.errors;
        if (n != kAliceDangerous) {
            EXPECT_EQ(covered.output, direct.output);
        } else {
            ASSERT_NE(direct.output.find(kExePayload), std::string::npos);
            EXPECT_EQ(covered.output.find(kExePayload), std::string::npos) << covered.output;
            EXPECT_NE(covered.output.find(kNoticeMark), std::string::npos) << covered.output;
        }
    }
    EXPECT_EQ(Redirected() - before, kAliceDangerous) << "every covered curl went through";

    const std::string script =
        "import poplib, sys\n"
        "poplib._MAXLINE = 1 << 20  # the 5,000-character line\n"
        "p = poplib.POP3(sys.argv[1], 110, timeout=20)\n"
        "p.user('alice'); p.pass_(sys.argv[2])\n"
        "for n in range(1, int(sys.argv[3]) + 1):\n"
        "    sys.stdout.buffer.write(b'\\r\\n'.join(p.retr(n)[1]) + b'\\r\\n\\x00END\\x00')\n"
        "p.quit()\n";
    const std::vector<std::string> poplib = {"python3", "-c", script, dovecot_->Address(),
                                             DovecotServer::kPassword,
                                             std::to_string(kAliceDangerous)};
    const ProgramRun direct = Uncovered(poplib);
    const ProgramRun covered = Covered(poplib);
    ASSERT_TRUE(direct.finished && direct.exitCode == 0) << direct.errors;
    ASSERT_TRUE(covered.finished && covered.exitCode == 0) << covered.errors;
    const std::vector<std::string> directMessages = Split(direct.output);
    const std::vector<std::string> coveredMessages = Split(covered.output);
    ASSERT_EQ(directMessages.size(), static_cast<std::size_t>(kAliceDangerous));
    ASSERT_EQ(coveredMessages.size(), directMessages.size());
    for (std::size_t i = 0; i + 1 < directMessages.size(); ++i)
        EXPECT_EQ(coveredMessages[i], directMessages[i]) << "message " << i + 1;
    EXPECT_EQ(coveredMessages.back().find(kExePayload), std::string::npos);
    EXPECT_NE(coveredMessages.back().find(kNoticeMark), std::string::npos);
}

TEST_F(RunningProgramTest, MpopPipeliningHasEveryMessageScreened) {
    const test::TempFolder mail;
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(mail.File("Maildir/") + sub);
    const ProgramRun run = Covered(
        {"mpop", "--host=" + dovecot_->Address(), "--port=110", "--tls=off", "--auth=user",
         "--user=bob", "--passwordeval=echo " + std::string(DovecotServer::kPassword),
         "--pipelining=on", "--keep=on", "--received-header=off",
         "--uidls-file=" + mail.File("uidls"), "--deliver=maildir," + mail.File("Maildir"),
         "--timeout=20", "--quiet"});
    ASSERT_TRUE(run.finished && run.exitCode == 0) << "mpop: " << run.output << run.errors;
    int withExe = 0, noticed = 0, plain = 0;
    for (const auto& entry : fs::directory_iterator(mail.File("Maildir/new"))) {
        const std::string message = test::ReadFile(entry.path().string());
        withExe += message.find(kExePayload) != std::string::npos;
        noticed += message.find(kNoticeMark) != std::string::npos;
        plain += message.find("nothing to see") != std::string::npos;
    }
    EXPECT_EQ(withExe, 0);
    EXPECT_EQ(noticed, 3);
    EXPECT_EQ(plain, 1);
}

TEST_F(RunningProgramTest, FetchmailWithoutTlsGetsTheSameMailScreened) {
    const test::TempFolder work;
    test::WriteFile(work.File("save.py"),
                    "import sys, os, uuid\n"
                    "open(os.path.join(sys.argv[1], uuid.uuid4().hex), 'wb')"
                    ".write(sys.stdin.buffer.read())\n");
    auto fetch = [&](const std::string& into, bool covered) {
        fs::create_directories(work.File(into));
        ::chmod(work.Path().c_str(), 0700);
        const std::string rc = work.File(into + ".rc");
        test::WriteFile(rc, "set no bouncemail\n"
                            "poll " + dovecot_->Address() +
                                " protocol pop3 port 110 timeout 20\n"
                                "  user \"alice\" there with password \"" +
                                DovecotServer::kPassword +
                                "\"\n  sslproto '' keep fetchall\n  mda \"python3 " +
                                work.File("save.py") + " " + work.File(into) + "\"\n");
        ::chmod(rc.c_str(), 0600);
        // Its own home for its lock and state, not the user's.
        std::vector<std::string> args = {"env", "FETCHMAILHOME=" + work.Path(), "fetchmail",
                                         "--nosyslog", "-f", rc, "--idfile",
                                         work.File(into + ".ids")};
        const ProgramRun run = covered ? Covered(args) : Uncovered(args);
        EXPECT_TRUE(run.finished && run.exitCode == 0) << "fetchmail: " << run.output << run.errors;
        std::vector<std::string> messages;
        for (const auto& entry : fs::directory_iterator(work.File(into))) {
            // fetchmail writes a Received line of its own with the time: not compared.
            std::string message = test::ReadFile(entry.path().string());
            message = std::regex_replace(message, std::regex("Received: [^\n]*\n(\t[^\n]*\n)*"), "");
            messages.push_back(message);
        }
        std::sort(messages.begin(), messages.end());
        return messages;
    };
    const std::vector<std::string> direct = fetch("direct", false);
    const std::vector<std::string> covered = fetch("covered", true);
    ASSERT_EQ(direct.size(), AliceMessages().size());
    ASSERT_EQ(covered.size(), direct.size());
    int same = 0, screened = 0;
    for (const std::string& message : covered) {
        same += std::find(direct.begin(), direct.end(), message) != direct.end();
        screened += message.find(kNoticeMark) != std::string::npos &&
                    message.find(kExePayload) == std::string::npos;
    }
    EXPECT_EQ(same, kAliceDangerous - 1);
    EXPECT_EQ(screened, 1);
}

TEST_F(RunningProgramTest, TheNoticesLinksAreAnsweredByTheReportService) {
    const ProgramRun covered = Covered(Curl(kAliceDangerous));
    ASSERT_TRUE(covered.finished && covered.exitCode == 0) << covered.errors;
    // The notice links to the report, the report to the backup of the original.
    auto fetch = [](const std::string& text, const char* command, const char* expected) {
        std::smatch found;
        const std::regex pattern(std::string("http://LocalHost:[0-9]+/") + command +
                                 "\\?[^\"'<>\\s]*");
        if (!std::regex_search(text, found, pattern)) {
            ADD_FAILURE() << "no " << command << " link in " << text.substr(0, 3000);
            return std::string();
        }
        const std::string link = std::regex_replace(found.str(), std::regex("&amp;"), "&");
        SCOPED_TRACE(link);
        const ProgramRun page =
            Uncovered({"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", link});
        EXPECT_TRUE(page.finished && page.exitCode == 0) << page.errors;
        EXPECT_TRUE(page.output.ends_with("\n200")) << page.output.substr(0, 500);
        EXPECT_NE(page.output.find(expected), std::string::npos) << page.output.substr(0, 3000);
        return page.output;
    };
    const std::string report = fetch(covered.output, "GetReport", "invoice.txt.exe");
    fetch(report, "GetBackup", kExePayload);
    // The report's logo is the main window's banner, registered at start.
    EXPECT_NE(report.find("/Image?Name=Vorn.jpg"), std::string::npos);
    const ProgramRun logo = Uncovered({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" +
                                       ReportPort() + "/Image?Name=Vorn.jpg"});
    ASSERT_TRUE(logo.finished && logo.exitCode == 0) << logo.errors;
    EXPECT_TRUE(logo.output.starts_with("\xFF\xD8\xFF")) << "a JPEG picture";
}

TEST_F(RunningProgramTest, AnHttpConnectToAnotherLoopbackPortIsNeverAnnounced) {
    const std::string port = ReportPort();
    ASSERT_FALSE(port.empty());
    const int before = Announced();
    const ProgramRun page = Covered({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                                     "%{http_code}", "http://127.0.0.1:" + port + "/favicon.ico"});
    ASSERT_TRUE(page.finished && page.exitCode == 0) << page.errors;
    EXPECT_EQ(page.output, "200");
    EXPECT_EQ(Announced(), before);
}

TEST_F(RunningProgramTest, ASecondGatemoorEndsAtOnceAndTheFirstKeepsRunning) {
    Program second(*environment_);
    second.Start({"--unattended", "--report-port", "0"});
    ASSERT_TRUE(second.WaitForEnd(10000));
    EXPECT_EQ(second.ExitCode(), 0);
    ASSERT_EQ(second.Lines().size(), 1u) << Joined(second.Lines());
    EXPECT_EQ(second.Lines()[0], "another Gatemoor is running (pid " +
                                     std::to_string(program_->Pid()) +
                                     "); asked it to show its window");
    ASSERT_EQ(::kill(program_->Pid(), 0), 0);
    const int before = Redirected();
    const ProgramRun covered = Covered(Curl(1));
    ASSERT_TRUE(covered.finished && covered.exitCode == 0) << covered.errors;
    EXPECT_EQ(covered.output, Uncovered(Curl(1)).output);
    EXPECT_EQ(Redirected(), before + 1);
}

TEST_F(RunningProgramTest, KilledTheMailProgramsStillGetTheirMailDirectly) {
    program_->Kill();
    for (int n : {1, kAliceDangerous}) {
        SCOPED_TRACE("message " + std::to_string(n));
        const ProgramRun covered = Covered(Curl(n), 10000);
        ASSERT_TRUE(covered.finished && covered.exitCode == 0) << covered.errors;
        EXPECT_EQ(covered.output, Uncovered(Curl(n)).output);
    }
}

TEST_F(RunningProgramTest, StartedAgainItTakesTheLockOverAndEndsInOrderOnSigterm) {
    program_->Kill();
    Program again(*environment_);
    again.Start({"--unattended", "--report-port", "0"});
    ASSERT_TRUE(again.WaitForLine("running", kStartTimeoutMs)) << Joined(again.Lines());
    const ProgramRun covered = Covered(Curl(kAliceDangerous));
    ASSERT_TRUE(covered.finished && covered.exitCode == 0) << covered.errors;
    EXPECT_EQ(covered.output.find(kExePayload), std::string::npos);
    again.Signal(SIGTERM);
    ASSERT_TRUE(again.WaitForEnd(10000));
    EXPECT_EQ(again.ExitCode(), 0) << again.Errors();
    ASSERT_GE(again.Lines().size(), 2u);
    EXPECT_EQ(again.Lines()[again.Lines().size() - 2], "shutting down");
    EXPECT_EQ(again.Lines().back(), "ended");
}

}  // namespace
}  // namespace gatemoor
