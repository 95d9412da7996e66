#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/BusEndpoint.h"
#include "platform/WindowBus.h"
#include "platform/WindowBusWire.h"

namespace gatemoor::platform {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds or the time is up.
template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WindowBus, FindsWindowsByClassAndTitleIgnoringCase) {
    BusEndpoint a("TBusTestA", "First Window", nullptr);
    BusEndpoint b("TBusTestB", "Second", nullptr);
    ASSERT_TRUE(a.IsRegistered()) << a.ErrorText();
    ASSERT_TRUE(b.IsRegistered()) << b.ErrorText();

    auto found = FindWindow("tbustesta");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->endpointPath, a.Window().endpointPath);
    EXPECT_EQ(found->title, "First Window");
    EXPECT_TRUE(FindWindow("TBusTestB", "SECOND"));
    EXPECT_FALSE(FindWindow("TBusTestB", "First Window"));
    EXPECT_FALSE(FindWindow("TNoSuchClass"));
    EXPECT_EQ(WindowsOfProcess(a.Window().processId).size() >= 2, true);
}

TEST(WindowBus, UnregisteredWindowIsGone) {
    BusWindow window;
    {
        BusEndpoint endpoint("TBusGone", "x", nullptr);
        window = endpoint.Window();
        ASSERT_TRUE(FindWindow("TBusGone"));
    }
    EXPECT_FALSE(FindWindow("TBusGone"));
    EXPECT_FALSE(PostMessage(window, kWmUser + 1, 0, 0));
    EXPECT_FALSE(SendMessage(window, kWmUser + 1, 0, 0, 200));
}

TEST(WindowBus, PostsArriveInOrderOnTheEventLoop) {
    std::vector<BusMessage> received;
    BusEndpoint endpoint("TBusOrder", "", [&](const BusMessage& m) {
        received.push_back(m);
        return 0;
    });
    constexpr int kCount = 2000;  // more than a socket queue holds at once
    std::atomic<int> delivered{0};
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i)
            if (PostMessage(endpoint.Window(), kWmUser + 7, static_cast<std::uint64_t>(i), -i))
                ++delivered;
    });
    ASSERT_TRUE(PumpUntil([&] { return received.size() == static_cast<std::size_t>(kCount); }));
    sender.join();
    EXPECT_EQ(delivered.load(), kCount);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[i].wParam, static_cast<std::uint64_t>(i));
        ASSERT_EQ(received[i].lParam, -i);
        ASSERT_FALSE(received[i].isSent);
    }
}

TEST(WindowBus, SendMessageWaitsForTheHandlersResult) {
    BusEndpoint endpoint("TBusSend", "", [](const BusMessage& m) {
        return static_cast<std::int64_t>(m.wParam) * 2 + m.lParam;
    });
    std::optional<std::int64_t> result;
    std::atomic<bool> finished{false};
    std::thread sender([&] {
        result = SendMessage(endpoint.Window(), kWmUser + 121, 20, 2, 3000);
        finished = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }));
    sender.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
}

TEST(WindowBus, SendMessageTimesOutWhenNobodyDispatches) {
    BusEndpoint endpoint("TBusSlow", "", [](const BusMessage&) { return 1; });
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::int64_t> result;
    std::thread sender([&] { result = SendMessage(endpoint.Window(), kWmUser, 0, 0, 300); });
    sender.join();  // the main thread does not pump meanwhile
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result);
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3000ms);
    // The late message is still handled; answering a gone sender must not hurt.
    endpoint.DispatchPending();
}

TEST(WindowBus, SendFromTheOwnThreadCallsTheHandlerDirectly) {
    BusEndpoint endpoint("TBusSelf", "", [](const BusMessage& m) { return m.lParam + 1; });
    auto result = SendMessage(endpoint.Window(), kWmUser, 0, 41, 500);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
}

TEST(WindowBus, PeekMessageRemovesOnlyTheMatchingMessage) {
    std::vector<std::uint32_t> handled;
    BusEndpoint endpoint("TBusPeek", "", [&](const BusMessage& m) {
        handled.push_back(m.message);
        return 0;
    });
    ASSERT_TRUE(PostMessage(endpoint.Window(), kWmUser + 120, 0, 0));
    ASSERT_TRUE(PostMessage(endpoint.Window(), kWmUser + 174, 0, 0));
    ASSERT_TRUE(PostMessage(endpoint.Window(), kWmUser + 146, 0, 0));

    auto peeked = endpoint.PeekMessage(kWmUser + 174, kWmUser + 174, false);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(endpoint.PendingCount(), 3u);
    auto removed = endpoint.PeekMessage(kWmUser + 174, kWmUser + 174, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->message, kWmUser + 174);
    EXPECT_FALSE(endpoint.PeekMessage(kWmUser + 174, kWmUser + 174, true));

    endpoint.DispatchPending();
    EXPECT_EQ(handled, (std::vector<std::uint32_t>{kWmUser + 120, kWmUser + 146}));
}

// A kept window is looked for again whenever the bus changed, and after a failure that
// the bus cannot show (files left behind by a window that no longer answers).
TEST(WindowBus, AKeptWindowFollowsTheBus) {
    const std::string folder = WindowBusFolder();
    // Scans of a folder changed within the last tenth of a second are not kept; age it
    // instead of waiting.
    const auto age = [&] {
        const timespec old{std::time(nullptr) - 10, 0};
        const timespec times[2] = {old, old};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    };
    // The folder is looked at again only a tenth of a second after the last look.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
    KeptWindow kept("TBusKept");
    age();
    EXPECT_FALSE(kept.Find());
    EXPECT_FALSE(kept.Find());
    BusWindow gone;
    {
        BusEndpoint first("TBusKept", "first", nullptr);
        ASSERT_TRUE(first.IsRegistered()) << first.ErrorText();
        settle();
        auto found = kept.Find();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->endpointPath, first.Window().endpointPath);
        age();
        EXPECT_TRUE(kept.Find());
        BusEndpoint newer("TBusKept", "newer", nullptr);
        settle();
        found = kept.Find();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->title, "newer");
        gone = newer.Window();
    }
    settle();
    EXPECT_FALSE(kept.Find());

    // The kept window's process ends without the folder showing it (its files stay, as
    // after a kill): the answer stands until a post fails and the caller says so.
    EXPECT_FALSE(PostMessage(gone, kWmUser + 1, 0, 0));
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        BusEndpoint window("TBusKept", "child", nullptr);
        char byte = window.IsRegistered() ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        std::_Exit(0);  // leaves its files behind
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    settle();
    ASSERT_TRUE(kept.Find());
    age();
    auto keptChild = kept.Find();
    ASSERT_TRUE(keptChild);
    EXPECT_EQ(keptChild->title, "child");
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    const auto stale = kept.Find();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->title, "child");
    EXPECT_FALSE(PostMessage(*stale, kWmUser + 1, 0, 0));
    kept.Forget();
    EXPECT_FALSE(kept.Find());
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

TEST(WindowBus, DescriptorOfADeadProcessIsSweptAway) {
    const std::string folder = WindowBusFolder();
    const std::string base = folder + "/w999999999-1";
    {
        FILE* f = std::fopen((base + ".win").c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("TBusDead\ntitle\n999999999\n", f);
        std::fclose(f);
    }
    EXPECT_FALSE(FindWindow("TBusDead"));
    EXPECT_NE(::access((base + ".win").c_str(), F_OK), 0);
}

// A window whose process ended (killed) but was not yet collected by its parent is gone:
// nothing would ever answer it.
TEST(WindowBus, TheWindowOfAProcessThatEndedIsNotFound) {
    const pid_t child = ::fork();
    if (child == 0) {
        BusEndpoint window("TBusEnded", "", nullptr);
        std::_Exit(window.IsRegistered() ? 0 : 1);  // leaves its files behind, as a kill does
    }
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(ended.si_status, 0);
    EXPECT_FALSE(wire::ProcessAlive(static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(FindWindow("TBusEnded"));
    ::waitpid(child, nullptr, 0);
}

// A message with a handler of its own is answered on the bus's thread while the main
// thread is busy (no event loop turns); the others wait in the queue for the main thread.
TEST(WindowBus, MessagesWithAHandlerOfTheirOwnAreAnsweredWhileTheMainThreadIsBusy) {
    std::vector<std::uint32_t> dispatched;
    BusEndpoint endpoint("TBusBusy", "", [&](const BusMessage& m) {
        dispatched.push_back(m.message);
        return 0;
    });
    std::thread::id answeredOn;
    endpoint.AnswerOnBusThread(kWmUser + 121, [&](const BusMessage& m) {
        answeredOn = std::this_thread::get_id();
        return m.lParam * 2;
    });
    ASSERT_TRUE(PostMessage(endpoint.Window(), kWmUser + 1, 0, 0));
    std::optional<std::int64_t> result;
    std::thread sender([&] { result = SendMessage(endpoint.Window(), kWmUser + 121, 0, 21, 2000); });
    sender.join();  // the main thread does not pump meanwhile
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_NE(answeredOn, std::this_thread::get_id());
    EXPECT_EQ(endpoint.PendingCount(), 1u) << "the post waits for the main thread";
    // From the own thread it is answered straight away, by the same handler.
    EXPECT_EQ(SendMessage(endpoint.Window(), kWmUser + 121, 0, 5, 500), 10);
    endpoint.DispatchPending();
    EXPECT_EQ(dispatched, std::vector<std::uint32_t>{kWmUser + 1});
}

// A sent frame comes on a connection of its own: the endpoint ends it once it has
// answered, without waiting for the sender to close, while a posting connection stays.
TEST(WindowBus, TheConnectionOfASentFrameEndsWithItsAnswer) {
    BusEndpoint endpoint("TBusOneFrame", "", [](const BusMessage&) { return 0; });
    endpoint.AnswerOnBusThread(kWmUser + 121, [](const BusMessage& m) { return m.lParam + 1; });
    const BusWindow window = endpoint.Window();
    const auto receive = [](int fd, void* data, std::size_t size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return ssize_t{-2};
        return ::recv(fd, data, size, 0);
    };
    for (const std::uint32_t kind : {bus_internal::kKindSend, bus_internal::kKindPost}) {
        SCOPED_TRACE(kind == bus_internal::kKindSend ? "sent" : "posted");
        const int fd = wire::ConnectEndpoint(window.endpointPath.c_str(), window.processId);
        ASSERT_GE(fd, 0);
        const wire::Frame frame = wire::MakeFrame(kind, kWmUser + 121, 0, 41);
        ASSERT_EQ(::send(fd, &frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
        std::int64_t answer = 0;
        if (kind == bus_internal::kKindSend) {
            ASSERT_EQ(receive(fd, &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
            EXPECT_EQ(answer, 42);
            EXPECT_EQ(receive(fd, &answer, sizeof answer), 0) << "the endpoint closed its end";
        } else {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 300), 0) << "a posting connection is kept";
        }
        ::close(fd);
    }
}

// The bus folder lies where other users may get at it (/tmp without XDG_RUNTIME_DIR):
// one that is not the user's alone is never used, and the reason names it.
TEST(WindowBus, AFolderThatIsNotTheUsersAloneIsNeverUsed) {
    const std::string own = std::getenv("GATEMOOR_BUS_DIR");
    const std::string root = WindowBusFolder() + "-cases";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    const std::string fine = root + "/fine";
    ASSERT_EQ(::mkdir(fine.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
        const char* problem;
    };
    const Case cases[] = {
        {"open to others", root + "/open", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0777); },
         "is open to other users (mode 0777)"},
        {"a link to a fine folder", root + "/link",
         [&](const std::string& p) { (void)!::symlink(fine.c_str(), p.c_str()); }, "is a symbolic link"},
        {"a file", root + "/file", [](const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); },
         "is not a folder"},
        {"inside a folder others may write to", root + "/shared/bus",
         [&](const std::string& p) {
             ::mkdir((root + "/shared").c_str(), 0777);
             ::chmod((root + "/shared").c_str(), 0777);
             ::mkdir(p.c_str(), 0700);
         },
         "lies in a folder that other users may change"},
        {"another user's", root + "/theirs",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             (void)!::chown(p.c_str(), 65534, 65534);
         },
         ::geteuid() == 0 ? "belongs to another user (uid 65534)" : nullptr},
    };
    for (const Case& c : cases) {
        if (!c.problem) continue;  // only root can give a folder away
        SCOPED_TRACE(c.name);
        c.make(c.path);
        ::setenv("GATEMOOR_BUS_DIR", c.path.c_str(), 1);
        EXPECT_EQ(WindowBusFolder(), "");
        const std::string problem = WindowBusFolderProblem();
        EXPECT_NE(problem.find(c.path), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        BusEndpoint endpoint("TBusNotOurs", "", nullptr);
        EXPECT_FALSE(endpoint.IsRegistered());
        EXPECT_EQ(endpoint.ErrorText(), problem);
        EXPECT_TRUE(ListWindows().empty());
    }
    {
        SCOPED_TRACE("missing: made for the user alone");
        const std::string made = root + "/made";
        ::setenv("GATEMOOR_BUS_DIR", made.c_str(), 1);
        EXPECT_EQ(WindowBusFolder(), made);
        EXPECT_EQ(WindowBusFolderProblem(), "");
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    ::setenv("GATEMOOR_BUS_DIR", own.c_str(), 1);
}

}  // namespace
}  // namespace gatemoor::platform
