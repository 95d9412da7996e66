// The redirection library as foreign programs see it: a client runs under the preload,
// a window on the bus in this test plays the main window, and loopback listeners play
// the POP3 proxy and the original server.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "RedirectTestSupport.h"
#include "platform/BusEndpoint.h"
#include "redirect/LspShared.h"

extern char** environ;

namespace gatemoor::test {
namespace {

using namespace std::chrono_literals;
using redirect::SharedBlock;

const bool kPrivateBlock = !PrivateSharedBlockName().empty();

constexpr std::uint32_t kAnnounce = 0x479;
constexpr std::uint32_t kConfirm = 0x4AE;

// The main window's side, reduced to what the library relies on: an answer to
// WM_USER+121 written into the shared redirect address before the handler returns.
class FakeMainWindow {
public:
    enum class Answer { Redirect, Keep, OutsideLoopback };
    struct Seen {
        std::uint32_t processId;
        std::uint32_t ipv4;
        sockaddr_in shared;
    };

    FakeMainWindow(SharedBlock& block, int proxyPort)
        : block_(block),
          proxyPort_(proxyPort),
          endpoint_("TMainVornForm", "Gatemoor", [this](const platform::BusMessage& m) {
              return Handle(m);
          }) {}

    Answer answer = Answer::Redirect;
    std::vector<Seen> announcements;
    int confirmations = 0;
    std::set<std::string> given;  // the 127.66.x.y addresses handed out

private:
    std::int64_t Handle(const platform::BusMessage& m) {
        if (m.message == kConfirm) ++confirmations;
        if (m.message != kAnnounce) return 0;
        Seen seen{static_cast<std::uint32_t>(m.wParam), static_cast<std::uint32_t>(m.lParam), {}};
        std::memcpy(&seen.shared, block_.redirectAddress, sizeof seen.shared);
        announcements.push_back(seen);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        switch (answer) {
        case Answer::Keep:
            return 0;
        case Answer::OutsideLoopback:
            local.sin_port = htons(110);
            local.sin_addr.s_addr = Ipv4("10.1.2.3");
            break;
        case Answer::Redirect: {
            const int n = static_cast<int>(given.size());
            const std::string address =
                "127.66." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
            given.insert(address);
            local.sin_port = htons(static_cast<std::uint16_t>(proxyPort_));
            local.sin_addr.s_addr = Ipv4(address);
            break;
        }
        }
        std::memcpy(block_.redirectAddress, &local, sizeof local);
        return 0;
    }

    SharedBlock& block_;
    int proxyPort_;
    platform::BusEndpoint endpoint_;
};

class VornLspTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kPrivateBlock);
        block_ = redirect::MapSharedBlock(true);
        ASSERT_NE(block_, nullptr);
        block_->ignoreProcessId = 0;
        ASSERT_TRUE(proxy_.Listening());
    }

    ProgramRun Probe(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        args.insert(args.begin(), GATEMOOR_LSP_PROBE);
        environment.push_back(std::string("LD_PRELOAD=") + GATEMOOR_LSP_LIBRARY_FILE);
        return RunProgram(args, kRunLimitMs, {}, environment);
    }

    // The client reached the original destination (a listener there when this test
    // may bind port 110, else nobody: refused).
    void ExpectOriginal(const std::string& line) {
        if (original_.Listening())
            EXPECT_NE(line.find("peer=" + original + ":110"), std::string::npos) << line;
        else
            EXPECT_NE(line.find("error=Connection refused"), std::string::npos) << line;
    }

    // The client reached the proxy from one of the addresses handed out.
    void ExpectRedirected(const std::string& line, const FakeMainWindow& window, bool v6 = false) {
        const std::string prefix = v6 ? "::ffff:" : "";
        EXPECT_NE(line.find(" peer=" + prefix + "127.0.0.1:" + std::to_string(proxy_.Port())),
                  std::string::npos)
            << line;
        const auto at = line.find("local=" + prefix);
        ASSERT_NE(at, std::string::npos) << line;
        const auto start = at + 6 + prefix.size();
        const std::string local = line.substr(start, line.find(':', start) - start);
        EXPECT_TRUE(window.given.count(local)) << line;
    }

    static std::uint32_t PidOf(const std::string& line) {
        return static_cast<std::uint32_t>(std::stoul(line));
    }

    SharedBlock* block_ = nullptr;
    Listener proxy_{"127.0.0.1", 0};
    const std::string original = PrivateLoopbackAddress();
    Listener original_{original, 110};
};

TEST_F(VornLspTest, Pop3ConnectsAreAnnouncedAndRedirectedFromTheirOwnAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool v6;
    };
    const Case cases[] = {
        {"blocking", {}, false},
        {"non-blocking", {"nonblock"}, false},
        {"IPv4-mapped IPv6", {"v6"}, true},
        {"IPv4-mapped IPv6, non-blocking", {"v6", "nonblock"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMainWindow window(*block_, proxy_.Port());
        std::vector<std::string> args{"connect", original, "110"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = Probe(args);
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        const std::string line = OutputLines(run.output)[0];
        ASSERT_EQ(window.announcements.size(), 1u);
        const auto& seen = window.announcements[0];
        EXPECT_EQ(seen.processId, PidOf(line));
        EXPECT_EQ(seen.ipv4, Ipv4(original));
        // While the message is handled the shared address holds the destination.
        EXPECT_EQ(seen.shared.sin_family, AF_INET);
        EXPECT_EQ(ntohs(seen.shared.sin_port), 110);
        EXPECT_EQ(seen.shared.sin_addr.s_addr, Ipv4(original));
        ExpectRedirected(line, window, c.v6);
        // The proxy sees the connection coming from the address it was handed.
        const auto peers = proxy_.AcceptedPeers();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_TRUE(window.given.count(peers[0])) << peers[0];
        EXPECT_EQ(window.confirmations, 0);
    }
}

TEST_F(VornLspTest, OtherConnectsAreNeverAnnounced) {
    FakeMainWindow window(*block_, proxy_.Port());
    const std::string port = std::to_string(proxy_.Port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* expect;
    };
    const Case cases[] = {
        {"TCP to another port", {"connect", "127.0.0.1", port}, "ok"},
        {"TCP to another port, non-blocking", {"connect", "127.0.0.1", port, "nonblock"}, "ok"},
        {"UDP to port 110", {"connect", original, "110", "udp"}, "ok"},
        {"IPv6 (not mapped) to port 110", {"connect", "::1", "110", "v6"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = Probe(c.args);
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        EXPECT_NE(OutputLines(run.output)[0].find(c.expect), std::string::npos) << run.output;
    }
    EXPECT_TRUE(window.announcements.empty());
    EXPECT_EQ(window.confirmations, 0);
}

TEST_F(VornLspTest, ConnectToNowhereConfirmsInterceptionAndIsAnnouncedAsZero) {
    FakeMainWindow window(*block_, proxy_.Port());
    const auto run = Probe({"connect", "0.0.0.0", "110"});
    ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
    EXPECT_EQ(window.confirmations, 1);
    ASSERT_EQ(window.announcements.size(), 1u);
    EXPECT_EQ(window.announcements[0].ipv4, 0u);
    ExpectRedirected(OutputLines(run.output)[0], window);
}

// The ignored process (the main program itself) is neither announced nor redirected,
// but its connect to 0.0.0.0 still confirms interception. The library's connect is
// called in this process, on a worker, while the event loop turns here.
TEST_F(VornLspTest, IgnoredProcessIsNotAnnouncedButConfirms) {
    void* library = ::dlopen(GATEMOOR_LSP_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    auto hooked = reinterpret_cast<Connect>(::dlsym(library, "connect"));
    ASSERT_NE(hooked, nullptr);
    FakeMainWindow window(*block_, proxy_.Port());
    block_->ignoreProcessId = static_cast<std::uint32_t>(::getpid());
    for (const std::string& destination : {original, std::string("0.0.0.0")}) {
        SCOPED_TRACE(destination);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(110);
            target.sin_addr.s_addr = Ipv4(destination);
            (void)hooked(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
            ::close(fd);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        }
        worker.join();
        for (int i = 0; i < 20; ++i) {  // a posted confirmation may still be on its way
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_TRUE(window.announcements.empty());
    EXPECT_EQ(window.confirmations, 1);
    block_->ignoreProcessId = 0;
    ::dlclose(library);
}

TEST_F(VornLspTest, FailsOpenToTheOriginalDestination) {
    {
        SCOPED_TRACE("no main window");
        const auto run = Probe({"connect", original, "110"});
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        ExpectOriginal(OutputLines(run.output)[0]);
    }
    {
        SCOPED_TRACE("no shared block");
        FakeMainWindow window(*block_, proxy_.Port());
        const auto run = Probe({"connect", original, "110"},
                               {"GATEMOOR_LSP_SHM=/gatemoor-lsp-none-" + std::to_string(::getpid())});
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        ExpectOriginal(OutputLines(run.output)[0]);
        EXPECT_TRUE(window.announcements.empty());
    }
    {
        SCOPED_TRACE("answer kept the destination");
        FakeMainWindow window(*block_, proxy_.Port());
        window.answer = FakeMainWindow::Answer::Keep;
        const auto run = Probe({"connect", original, "110"});
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        EXPECT_EQ(window.announcements.size(), 1u);
        ExpectOriginal(OutputLines(run.output)[0]);
    }
    {
        SCOPED_TRACE("answer outside the loopback range");
        FakeMainWindow window(*block_, proxy_.Port());
        window.answer = FakeMainWindow::Answer::OutsideLoopback;
        const auto run = Probe({"connect", original, "110"});
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        EXPECT_EQ(window.announcements.size(), 1u);
        ExpectOriginal(OutputLines(run.output)[0]);
    }
    EXPECT_TRUE(proxy_.AcceptedPeers().empty());
}

// A main window that never answers (its event loop does not turn) costs the connect
// the announcement's time-out once, then the connection goes ahead unchanged.
TEST_F(VornLspTest, FailsOpenWhenTheMainWindowNeverAnswers) {
    platform::BusEndpoint silent("TMainVornForm", "Gatemoor", nullptr);
    ASSERT_TRUE(silent.IsRegistered());
    std::vector<std::string> args{GATEMOOR_LSP_PROBE, "connect", original, "110"};
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string preload = std::string("LD_PRELOAD=") + GATEMOOR_LSP_LIBRARY_FILE;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(preload);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // no event loop here: nobody answers
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 8s);
    silent.DispatchPending();  // answers the stale message; nobody waits for it any more
    EXPECT_TRUE(proxy_.AcceptedPeers().empty());
    if (original_.Listening()) {
        EXPECT_EQ(original_.AcceptedPeers().size(), 1u);
    }
}

// A process that died holding the announcement lock does not block anyone: the next
// announcement takes the lock over and is redirected as usual.
TEST_F(VornLspTest, LockOfADeadHolderIsTakenOver) {
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::pthread_mutex_lock(&block_->lock);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    FakeMainWindow window(*block_, proxy_.Port());
    const auto run = Probe({"connect", original, "110"});
    ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
    ASSERT_EQ(window.announcements.size(), 1u);
    ExpectRedirected(OutputLines(run.output)[0], window);
}

TEST_F(VornLspTest, ForkedAndExecutedProgramsAreCovered) {
    {
        SCOPED_TRACE("fork");
        FakeMainWindow window(*block_, proxy_.Port());
        const auto run = Probe({"fork", original, "110"});
        const auto lines = OutputLines(run.output);
        ASSERT_EQ(lines.size(), 2u) << run.output;
        ASSERT_EQ(window.announcements.size(), 2u);
        EXPECT_NE(PidOf(lines[0]), PidOf(lines[1]));
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(window.announcements[i].processId, PidOf(lines[i]));
            ExpectRedirected(lines[i], window);
        }
    }
    {
        SCOPED_TRACE("exec");
        FakeMainWindow window(*block_, proxy_.Port());
        const auto run = Probe({"exec", original, "110"});
        ASSERT_EQ(OutputLines(run.output).size(), 1u) << run.output;
        ASSERT_EQ(window.announcements.size(), 1u);
        EXPECT_EQ(window.announcements[0].processId, PidOf(OutputLines(run.output)[0]));
        ExpectRedirected(OutputLines(run.output)[0], window);
    }
    EXPECT_EQ(proxy_.AcceptedPeers().size(), 3u);
}

// Threads announce one at a time: each reads back the answer given to it, so every
// connection arrives from its own address.
TEST_F(VornLspTest, ThreadsEachGetTheirOwnAnswer) {
    constexpr int kThreads = 8;
    FakeMainWindow window(*block_, proxy_.Port());
    const auto run = Probe({"threads", std::to_string(kThreads), original, "110"});
    const auto lines = OutputLines(run.output);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads)) << run.output;
    ASSERT_EQ(window.announcements.size(), static_cast<std::size_t>(kThreads));
    std::set<std::string> locals;
    for (const auto& line : lines) {
        ExpectRedirected(line, window);
        locals.insert(line.substr(line.find("local=") + 6, line.find(':') - line.find("local=") - 6));
    }
    EXPECT_EQ(locals, window.given);
    const auto peers = proxy_.AcceptedPeers();
    EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()), window.given);
}

}  // namespace
}  // namespace gatemoor::test
