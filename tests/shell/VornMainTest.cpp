// The running program's pieces that need no other process: the interception decision
// for WM_USER+121 (with a forged process id and a destination that is one of the
// program's own 127.66 addresses), the module sequence, and the single-instance guard.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/LSP.h"
#include "network/LSPTables.h"
#include "platform/WindowBus.h"
#include "shell/JustOne.h"
#include "shell/ProgramModules.h"
#include "shell/RedirectDecision.h"
#include "shell/VornMain.h"
#include "support/TestSupport.h"
#include "util/VornUtilNet.h"

namespace gatemoor {
namespace {

constexpr std::uint32_t kOwnPid = 4000;
constexpr std::uint32_t kMailPid = 4100;
constexpr int kProxyPort = 1042;

IpAddress Ip(const char* text) {
    return TextToAddress(text);
}

struct DecisionCase {
    const char* name;
    std::uint64_t pid = kMailPid;
    const char* destination = "192.0.2.7";
    TRedirectOutcome expected = TRedirectOutcome::Redirected;
    // The world the decision sees.
    bool loading = false;
    bool shuttingDown = false;
    bool developerMode = false;
    int proxyPort = kProxyPort;
    bool processExists = true;
    const char* exePath = "/usr/bin/mpop";
    bool gatemoor = false;          // the process runs this very program
    bool alreadyIgnored = false;
    bool alreadyIntercepted = false;
    bool sharedAddress = true;
    const char* sharedHolds = nullptr;  // another destination in the shared address
    std::uint16_t port = 110;           // the destination's port
    std::vector<std::uint16_t> pop3Ports{110, 995};
    bool screenTls = true;
};

const DecisionCase kDecisionCases[] = {
    {.name = "a mail program's connection"},
    {.name = "the window is still loading", .expected = TRedirectOutcome::NotReady, .loading = true},
    {.name = "shutting down", .expected = TRedirectOutcome::NotReady, .shuttingDown = true},
    {.name = "the program's own connection", .pid = kOwnPid,
     .expected = TRedirectOutcome::OwnProcess},
    {.name = "the program's own self-test to 0.0.0.0", .pid = kOwnPid, .destination = "0.0.0.0",
     .exePath = "/opt/gatemoor/gatemoor"},
    {.name = "an ignored process", .expected = TRedirectOutcome::IgnoredProcess,
     .alreadyIgnored = true},
    {.name = "a process id that does not exist (forged)",
     .expected = TRedirectOutcome::NoSuchProcess, .processExists = false},
    {.name = "a process id wider than 32 bits", .pid = (1ull << 32) + kMailPid,
     .expected = TRedirectOutcome::MalformedRequest},
    {.name = "another Gatemoor of the user's", .expected = TRedirectOutcome::GatemoorProcess,
     .exePath = "/usr/bin/gatemoor", .gatemoor = true},
    {.name = "another Gatemoor's check to 0.0.0.0", .destination = "0.0.0.0",
     .exePath = "/usr/bin/gatemoor", .gatemoor = true},
    {.name = "an intercepted process", .alreadyIntercepted = true},
    {.name = "the proxy is not listening", .expected = TRedirectOutcome::ProxyInactive,
     .proxyPort = 0},
    {.name = "a MAPI program in developer mode", .expected = TRedirectOutcome::DeveloperMapi,
     .developerMode = true, .exePath = "/opt/MAPI/client"},
    {.name = "a MAPI program otherwise", .exePath = "/opt/MAPI/client"},
    {.name = "an excluded program", .expected = TRedirectOutcome::ExcludedProgram,
     .exePath = "/opt/norton/navapw32.exe"},
    {.name = "excluded names match exactly", .exePath = "/opt/norton/NAVAPW32.EXE"},
    {.name = "the library gives no shared address", .expected = TRedirectOutcome::NoSharedAddress,
     .sharedAddress = false},
    {.name = "the shared address holds another destination",
     .expected = TRedirectOutcome::DestinationMismatch, .sharedHolds = "198.51.100.1"},
    {.name = "a destination that is one of the program's own 127.66 addresses",
     .destination = "127.66.10.20", .expected = TRedirectOutcome::LoopbackDestination},
    {.name = "another loopback destination", .destination = "127.0.0.9"},
    {.name = "POP3 over TLS", .port = 995},
    {.name = "POP3 over TLS while TLS is not screened", .expected = TRedirectOutcome::TlsNotScreened,
     .port = 995, .screenTls = false},
    {.name = "STLS's port while TLS is not screened", .screenTls = false},
    {.name = "a port the setting leaves out", .expected = TRedirectOutcome::PortNotListed,
     .port = 995, .pop3Ports = {110}},
    {.name = "another port the setting lists", .port = 1110, .pop3Ports = {110, 1110}},
};

TEST(RedirectDecision, RulesByCase) {
    LspTablesModuleStart();
    for (const DecisionCase& c : kDecisionCases) {
        SCOPED_TRACE(c.name);
        // Every process of this world runs, since one start time.
        TProcessIdList ignored([](std::uint32_t) { return 1; });
        TProcessIdList intercepted([](std::uint32_t) { return 1; });
        TIPMapping mapping;
        const auto pid = static_cast<std::uint32_t>(c.pid);
        if (c.alreadyIgnored) ignored.Add(pid);
        if (c.alreadyIntercepted) intercepted.Add(pid);
        const IpAddress destination = Ip(c.destination);
        TSockAddrIn shared = MakeSockAddr(c.sharedHolds ? Ip(c.sharedHolds) : destination, c.port);
        const TSockAddrIn before = shared;

        TRedirectContext context;
        context.ownProcessId = kOwnPid;
        context.loading = c.loading;
        context.shuttingDown = c.shuttingDown;
        context.developerMode = c.developerMode;
        context.proxyPort = c.proxyPort;
        context.pop3Ports = c.pop3Ports;
        context.screenTls = c.screenTls;
        context.ignored = &ignored;
        context.intercepted = &intercepted;
        context.mapping = &mapping;
        context.sharedAddress = [&]() -> std::uint8_t* {
            return c.sharedAddress ? reinterpret_cast<std::uint8_t*>(&shared) : nullptr;
        };
        context.processStarted = [&](std::uint32_t) -> std::uint64_t { return c.processExists ? 1 : 0; };
        context.exePath = [&](std::uint32_t) { return std::string(c.exePath); };
        context.isGatemoor = [&](std::uint32_t, const std::string& path) {
            EXPECT_EQ(path, c.exePath);
            return c.gatemoor;
        };
        context.randomLoopback = [] { return Ip("127.201.33.44"); };

        const TRedirectResult result =
            DecideRedirect(c.pid, static_cast<std::int64_t>(destination), context);
        EXPECT_EQ(RedirectOutcomeText(result.outcome), RedirectOutcomeText(c.expected));
        if (c.expected != TRedirectOutcome::Redirected) {
            EXPECT_EQ(mapping.Count(), 0);
            EXPECT_EQ(std::memcmp(&shared, &before, sizeof shared), 0) << "shared address changed";
            EXPECT_EQ(intercepted.Find(pid), c.alreadyIntercepted);
            EXPECT_EQ(ignored.Find(pid),
                      c.alreadyIgnored || c.expected == TRedirectOutcome::GatemoorProcess);
            continue;
        }
        // The mapping: the proxy finds the real destination by the 127.66 address it
        // handed out, which the library now connects to.
        ASSERT_EQ(mapping.Count(), 1);
        const TIPMappingRec* entry = mapping.Get(0);
        EXPECT_EQ(SockAddrText(entry->Local), "127.66.33.44");
        EXPECT_EQ(ntohs(entry->Local.sin_port), kProxyPort);
        EXPECT_EQ(SockAddrIp(entry->Orig), destination);
        EXPECT_EQ(ntohs(entry->Orig.sin_port), c.port);
        EXPECT_EQ(entry->PID, pid);
        EXPECT_EQ(std::memcmp(&shared, &entry->Local, sizeof shared), 0);
        EXPECT_TRUE(intercepted.Find(pid));
        EXPECT_FALSE(ignored.Find(pid));
    }
    LspTablesModuleEnd();
}

// Interleavings of processes that come and go (an id may come back as another process),
// the proxy's own connects to a server, and announcements: a connection is told apart by
// the process that makes it, never by what the proxy happens to be doing.
struct Step {
    enum class Kind { Start, End, ProxyConnects, ProxyConnected, Announce, ExpectIgnored };
    Kind kind;
    std::uint32_t pid = 0;
    std::string text;  // the executable (Start) or the destination
    TRedirectOutcome expected = TRedirectOutcome::Redirected;
    std::vector<std::uint32_t> ignored;
};
Step Started(std::uint32_t pid, const char* exe) {
    return {Step::Kind::Start, pid, exe, TRedirectOutcome::Redirected, {}};
}
Step Ended(std::uint32_t pid) {
    return {Step::Kind::End, pid, {}, TRedirectOutcome::Redirected, {}};
}
Step ProxyConnects(const char* destination) {
    return {Step::Kind::ProxyConnects, 0, destination, TRedirectOutcome::Redirected, {}};
}
Step ProxyConnected(const char* destination) {
    return {Step::Kind::ProxyConnected, 0, destination, TRedirectOutcome::Redirected, {}};
}
Step Announced(std::uint32_t pid, const char* destination, TRedirectOutcome expected) {
    return {Step::Kind::Announce, pid, destination, expected, {}};
}
Step IgnoredNow(std::vector<std::uint32_t> ids) {
    return {Step::Kind::ExpectIgnored, 0, {}, TRedirectOutcome::Redirected, std::move(ids)};
}

constexpr const char* kServer = "192.0.2.7";
constexpr const char* kGatemoorExe = "/usr/bin/gatemoor";
using O = TRedirectOutcome;

struct Interleaving {
    const char* name;
    std::vector<Step> steps;
};

const Interleaving kInterleavings[] = {
    {"a mail program connects while the proxy's own connect to its server is pending",
     {Started(100, "/usr/bin/mpop"), Announced(100, kServer, O::Redirected),
      ProxyConnects(kServer), Started(101, "/usr/bin/curl"), Announced(101, kServer, O::Redirected),
      Announced(kOwnPid, kServer, O::OwnProcess), ProxyConnected(kServer),
      Announced(101, kServer, O::Redirected), IgnoredNow({})}},
    {"the program's own connects around its self-test",
     {ProxyConnects(kServer), Announced(kOwnPid, "0.0.0.0", O::Redirected),
      Announced(kOwnPid, kServer, O::OwnProcess), ProxyConnected(kServer), IgnoredNow({})}},
    {"another Gatemoor is ignored while it lives",
     {Started(200, kGatemoorExe), Announced(200, kServer, O::GatemoorProcess), IgnoredNow({200}),
      Announced(200, kServer, O::IgnoredProcess), Ended(200), IgnoredNow({})}},
    {"an ignored id that comes back as a mail program is screened",
     {Started(300, kGatemoorExe), Announced(300, kServer, O::GatemoorProcess), Ended(300),
      Started(300, "/usr/bin/fetchmail"), Announced(300, kServer, O::Redirected), IgnoredNow({})}},
    {"a mail program's id that comes back as another Gatemoor",
     {Started(400, "/usr/bin/mpop"), Announced(400, kServer, O::Redirected), Ended(400),
      Started(400, kGatemoorExe), Announced(400, kServer, O::GatemoorProcess),
      IgnoredNow({400})}},
    {"a process that has ended cannot connect",
     {Started(500, "/usr/bin/mpop"), Ended(500), Announced(500, kServer, O::NoSuchProcess)}},
};

TEST(RedirectDecision, OwnConnectionsAreToldApartByWhoMakesThemInEveryInterleaving) {
    LspTablesModuleStart();
    for (const Interleaving& interleaving : kInterleavings) {
        SCOPED_TRACE(interleaving.name);
        struct Process {
            std::string exe;
            std::uint64_t started;
        };
        std::map<std::uint32_t, Process> running{{kOwnPid, {"/opt/gatemoor/gatemoor", 1}}};
        std::uint64_t clock = 1;
        auto started = [&](std::uint32_t pid) -> std::uint64_t {
            const auto found = running.find(pid);
            return found == running.end() ? 0 : found->second.started;
        };
        TProcessIdList ignored(started);
        TProcessIdList intercepted(started);
        TIPMapping mapping;
        TSockAddrIn shared{};
        TRedirectContext context;
        context.ownProcessId = kOwnPid;
        context.proxyPort = kProxyPort;
        context.ignored = &ignored;
        context.intercepted = &intercepted;
        context.mapping = &mapping;
        context.sharedAddress = [&] { return reinterpret_cast<std::uint8_t*>(&shared); };
        context.processStarted = started;
        context.exePath = [&](std::uint32_t pid) { return running.at(pid).exe; };
        context.isGatemoor = [&](std::uint32_t pid, const std::string& exe) {
            return pid != kOwnPid && exe == kGatemoorExe;
        };
        context.randomLoopback = [] { return Ip("127.9.1.2"); };
        for (std::size_t i = 0; i < interleaving.steps.size(); ++i) {
            const Step& step = interleaving.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (step.kind) {
                case Step::Kind::Start: running[step.pid] = {step.text, ++clock}; break;
                case Step::Kind::End: running.erase(step.pid); break;
                case Step::Kind::ProxyConnects:
                    GlobalSetOutgoingPOPConnection(Ip(step.text.c_str()));
                    break;
                case Step::Kind::ProxyConnected:
                    GlobalClearOutgoingPOPConnection(Ip(step.text.c_str()));
                    break;
                case Step::Kind::Announce: {
                    const IpAddress destination = Ip(step.text.c_str());
                    shared = MakeSockAddr(destination, 110);
                    const TRedirectResult result =
                        DecideRedirect(step.pid, static_cast<std::int64_t>(destination), context);
                    EXPECT_EQ(RedirectOutcomeText(result.outcome), RedirectOutcomeText(step.expected));
                    break;
                }
                case Step::Kind::ExpectIgnored: EXPECT_EQ(ignored.Items(), step.ignored); break;
            }
        }
    }
    LspTablesModuleEnd();
}

TEST(RedirectDecision, ThePop3PortsSettingIsAListOfPortsOrTheDefault) {
    const std::vector<std::uint16_t> standard{110, 995};
    const struct {
        const char* text;
        std::vector<std::uint16_t> ports;
    } cases[] = {
        {"110 995", standard},       {"110,995,1110", {110, 995, 1110}}, {" 995 ", {995}},
        {"110 110", {110}},          {"", standard},                     {"110 pop3s", standard},
        {"0", standard},             {"65536", standard},                {"99999999", standard},
        {"110-995", standard},
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePop3Ports(c.text), c.ports) << c.text;
}

TEST(RedirectDecision, RedirectAddressesAre127Dot66) {
    EXPECT_EQ(AddressToText(MarkRedirectAddress(Ip("127.3.200.7"))), "127.66.200.7");
    EXPECT_TRUE(IsRedirectAddress(Ip("127.66.0.1")));
    EXPECT_FALSE(IsRedirectAddress(Ip("127.0.66.1")));
    EXPECT_FALSE(IsRedirectAddress(Ip("10.66.1.1")));
}

TEST(ModuleSequence, StartsInOrderEndsInReverseOnlyWhatStarted) {
    std::vector<std::string> trace;
    auto module = [&trace](const std::string& name, bool throws = false) {
        return TProgramModule{name,
                              [&trace, name, throws] {
                                  trace.push_back("start " + name);
                                  if (throws) throw std::runtime_error(name);
                              },
                              [&trace, name] { trace.push_back("end " + name); }};
    };
    {
        TModuleSequence sequence({module("a"), module("b"), module("c")});
        sequence.StartAll();
        EXPECT_EQ(sequence.Started(), 3u);
        sequence.EndAll();
        sequence.EndAll();  // a second end changes nothing
    }
    EXPECT_EQ(trace, (std::vector<std::string>{"start a", "start b", "start c", "end c", "end b",
                                               "end a"}));
    trace.clear();
    {
        // A start that fails still gets its end, and the modules after it never start.
        TModuleSequence sequence({module("a"), module("b", true), module("c")});
        EXPECT_THROW(sequence.StartAll(), std::runtime_error);
    }
    EXPECT_EQ(trace, (std::vector<std::string>{"start a", "start b", "end b", "end a"}));
}

TEST(ModuleSequence, TheProgramsOrder) {
    std::vector<std::string> names;
    for (const TProgramModule& module : ProgramModules())
        names.push_back(module.name);
    EXPECT_EQ(names, (std::vector<std::string>{"posting routines", "threads", "utilities",
                                               "transcript settings", "installation",
                                               "redirection control", "activity log",
                                               "main window"}));
}

TEST(JustOne, ASecondGuardFindsTheFirstAndTakesOverOnceItIsGone) {
    {
        TXJustOne first("GatemoorJustOneTest");
        ASSERT_FALSE(first.AnotherInstanceRuns());
        ASSERT_EQ(first.Problem(), "");
        TXJustOne second("GatemoorJustOneTest");
        EXPECT_TRUE(second.AnotherInstanceRuns());
        EXPECT_EQ(second.OtherProcessId(), ::getpid());
        EXPECT_EQ(second.LockPath(), first.LockPath());
        EXPECT_EQ(test::ReadFile(first.LockPath()), std::to_string(::getpid()) + "\n");
    }
    TXJustOne again("GatemoorJustOneTest");
    EXPECT_FALSE(again.AnotherInstanceRuns());
}

// A lock counts only when the process its file names holds it, is a Gatemoor of this
// user's and started before the file was written; a file that another user could have
// planted is refused.
TEST(JustOne, LocksThatDoNotCountAreTakenOverAndPlantedFilesRefused) {
    const std::string path = platform::WindowBusFolder() + "/GatemoorPlanted.lock";
    enum class Expect { Taken, Refused };
    struct Case {
        const char* name;
        std::function<void()> plant;
        Expect expect;
        const char* problemPart = "";
    };
    pid_t holder = -1;
    // A process of this user's that holds the lock on a file naming init as the holder.
    auto heldByAStranger = [&] {
        test::WriteFile(path, "1\n");
        ::chmod(path.c_str(), 0600);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        holder = ::fork();
        if (holder == 0) {
            const int fd = ::open(path.c_str(), O_RDWR);
            (void)!::flock(fd, LOCK_EX);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            std::_Exit(0);
        }
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
    };
    const Case cases[] = {
        {"a file naming init, held by nobody", [&] { test::WriteFile(path, "1\n"); ::chmod(path.c_str(), 0600); },
         Expect::Taken},
        {"a file naming init, held by a process that is not a Gatemoor", heldByAStranger,
         Expect::Taken},
        {"a link", [&] { ::symlink("/etc/passwd", path.c_str()); }, Expect::Refused,
         "is a symbolic link"},
        {"open to others", [&] { test::WriteFile(path, ""); ::chmod(path.c_str(), 0644); },
         Expect::Refused, "is open to other users (mode 0644)"},
        {"a folder", [&] { ::mkdir(path.c_str(), 0700); }, Expect::Refused, "is not a plain file"},
        {"another user's file",
         [&] {
             test::WriteFile(path, "1\n");
             ::chmod(path.c_str(), 0600);
             (void)!::chown(path.c_str(), 65534, 65534);
         },
         ::geteuid() == 0 ? Expect::Refused : Expect::Taken, "belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        {
            TXJustOne guard("GatemoorPlanted");
            switch (c.expect) {
                case Expect::Taken:
                    EXPECT_FALSE(guard.AnotherInstanceRuns());
                    EXPECT_EQ(guard.Problem(), "");
                    EXPECT_EQ(test::ReadFile(path), std::to_string(::getpid()) + "\n");
                    break;
                case Expect::Refused:
                    EXPECT_FALSE(guard.AnotherInstanceRuns());
                    EXPECT_NE(guard.Problem().find(path), std::string::npos) << guard.Problem();
                    EXPECT_NE(guard.Problem().find(c.problemPart), std::string::npos)
                        << guard.Problem();
                    break;
            }
        }
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            holder = -1;
        }
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
    }
}

// A Gatemoor that started after the lock file was written is not the one that wrote it:
// the id in the file belongs to a process that has ended.
TEST(JustOne, AHolderThatStartedAfterTheFileWasWrittenDoesNotCount) {
    TXJustOne first("GatemoorLateHolder");
    ASSERT_FALSE(first.AnotherInstanceRuns());
    const timespec longAgo[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, first.LockPath().c_str(), longAgo, 0), 0);
    TXJustOne second("GatemoorLateHolder");
    EXPECT_FALSE(second.AnotherInstanceRuns());
    EXPECT_EQ(second.Problem(), "");
}

// What the window messages do to the main window and its face.
class RecordingFace : public TVornFace {
public:
    void RestoreFromTray() override { ++restored; }
    void SetSessionEnding(bool ending) override { sessionEnding = ending; }
    bool CloseRequested() override {
        ++closeAsked;
        return allowClose;
    }
    int restored = 0;
    int closeAsked = 0;
    bool sessionEnding = false;
    bool allowClose = false;
};

platform::BusMessage Message(std::uint32_t number, bool sent = false) {
    platform::BusMessage message;
    message.message = number;
    message.isSent = sent;
    return message;
}

TEST(MainVornForm, WindowMessages) {
    RecordingFace face;
    TMainVornFormOptions options;
    options.face = &face;
    TMainVornForm form(std::move(options));
    // Counted only.
    EXPECT_EQ(form.HandleMessage(Message(platform::kWmUser + 120)), 0);
    EXPECT_EQ(form.HandleMessage(Message(platform::kWmUser + 174)), 0);
    EXPECT_EQ(form.MessageCount(platform::kWmUser + 120), 1);
    EXPECT_EQ(form.MessageCount(platform::kWmUser + 174), 1);
    // A second start shows the window.
    form.HandleMessage(Message(kWmRestoreFromTray));
    EXPECT_EQ(face.restored, 1);
    // A close request the window keeps (to the tray) does not end the program.
    form.HandleMessage(Message(platform::kWmClose));
    EXPECT_EQ(face.closeAsked, 1);
    EXPECT_FALSE(form.ExitRequested());
    EXPECT_FALSE(form.TerminateRequested());
    // A redirect request before the start-up is not acted on.
    EXPECT_EQ(form.HandleMessage(Message(kWmLspRedirectRequest, true)), 0);
    EXPECT_EQ(RedirectOutcomeText(*form.LastRedirectOutcome()),
              RedirectOutcomeText(TRedirectOutcome::NotReady));
    // The session's end: it may end, and the program ends.
    EXPECT_EQ(form.HandleMessage(Message(0x0011, true)), 1);
    EXPECT_TRUE(form.SessionEnding());
    EXPECT_TRUE(face.sessionEnding);
    EXPECT_TRUE(form.TerminateRequested());
    EXPECT_TRUE(form.IsShuttingDown());
}

TEST(MainVornForm, AnAllowedCloseEndsTheProgram) {
    RecordingFace face;
    face.allowClose = true;
    TMainVornFormOptions options;
    options.face = &face;
    TMainVornForm form(std::move(options));
    form.HandleMessage(Message(platform::kWmClose));
    EXPECT_TRUE(form.ExitRequested());
    EXPECT_TRUE(form.TerminateRequested());
}

TEST(MainVornForm, DeveloperMode) {
    EXPECT_TRUE(IsDeveloperMode({"-Minimize", "-TAVRIN"}));
    EXPECT_FALSE(IsDeveloperMode({"-Minimize", "Tavrin"}));
}

}  // namespace
}  // namespace gatemoor
