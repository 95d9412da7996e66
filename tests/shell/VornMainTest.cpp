// The running program's pieces that need no other process: the interception decision
// for WM_USER+121 (with a forged process id and a destination that is one of the
// program's own 127.66 addresses), the module sequence, and the single-instance guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/LSP.h"
#include "network/LSPTables.h"
#include "shell/JustOne.h"
#include "shell/ProgramModules.h"
#include "shell/RedirectDecision.h"
#include "shell/VornMain.h"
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
    bool ownOutgoing = false;       // the destination is one the program connects to itself
    bool alreadyIgnored = false;
    bool alreadyIntercepted = false;
    bool sharedAddress = true;
    const char* sharedHolds = nullptr;  // another destination in the shared address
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
    {.name = "an address the program connects to itself",
     .expected = TRedirectOutcome::OwnOutgoingAddress, .ownOutgoing = true},
    {.name = "the same address from a known mail program (any case)",
     .exePath = "/opt/TheBat/thebat", .ownOutgoing = true},
    {.name = "the same address from an intercepted process", .ownOutgoing = true,
     .alreadyIntercepted = true},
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
};

TEST(RedirectDecision, RulesByCase) {
    LspTablesModuleStart();
    for (const DecisionCase& c : kDecisionCases) {
        SCOPED_TRACE(c.name);
        TProcessIdList ignored;
        TProcessIdList intercepted;
        TIPMapping mapping;
        const auto pid = static_cast<std::uint32_t>(c.pid);
        if (c.alreadyIgnored) ignored.Add(pid);
        if (c.alreadyIntercepted) intercepted.Add(pid);
        const IpAddress destination = Ip(c.destination);
        TSockAddrIn shared = MakeSockAddr(c.sharedHolds ? Ip(c.sharedHolds) : destination, 110);
        const TSockAddrIn before = shared;

        TRedirectContext context;
        context.ownProcessId = kOwnPid;
        context.loading = c.loading;
        context.shuttingDown = c.shuttingDown;
        context.developerMode = c.developerMode;
        context.proxyPort = c.proxyPort;
        context.ignored = &ignored;
        context.intercepted = &intercepted;
        context.mapping = &mapping;
        context.sharedAddress = [&]() -> std::uint8_t* {
            return c.sharedAddress ? reinterpret_cast<std::uint8_t*>(&shared) : nullptr;
        };
        context.processExists = [&](std::uint32_t) { return c.processExists; };
        context.exePath = [&](std::uint32_t) { return std::string(c.exePath); };
        context.ownOutgoing = [&](IpAddress address) {
            return c.ownOutgoing && address == destination;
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
                      c.alreadyIgnored || c.expected == TRedirectOutcome::OwnOutgoingAddress);
            continue;
        }
        // The mapping: the proxy finds the real destination by the 127.66 address it
        // handed out, which the library now connects to.
        ASSERT_EQ(mapping.Count(), 1);
        const TIPMappingRec* entry = mapping.Get(0);
        EXPECT_EQ(SockAddrText(entry->Local), "127.66.33.44");
        EXPECT_EQ(ntohs(entry->Local.sin_port), kProxyPort);
        EXPECT_EQ(SockAddrIp(entry->Orig), destination);
        EXPECT_EQ(ntohs(entry->Orig.sin_port), 110);
        EXPECT_EQ(entry->PID, pid);
        EXPECT_EQ(std::memcmp(&shared, &entry->Local, sizeof shared), 0);
        EXPECT_TRUE(intercepted.Find(pid));
        EXPECT_FALSE(ignored.Find(pid));
    }
    LspTablesModuleEnd();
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
        TXJustOne second("GatemoorJustOneTest");
        EXPECT_TRUE(second.AnotherInstanceRuns());
        EXPECT_EQ(second.OtherProcessId(), ::getpid());
        EXPECT_EQ(second.LockPath(), first.LockPath());
    }
    TXJustOne again("GatemoorJustOneTest");
    EXPECT_FALSE(again.AnotherInstanceRuns());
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
