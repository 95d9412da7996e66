#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/Time.h"
#include "network/LSPTables.h"

namespace gatemoor {
namespace {

IpAddress Ip(const char* text) {
    return TextToAddress(text);
}

TIPMappingRec Mapping(const char* local, std::uint16_t port, const char* orig,
                      std::uint32_t pid = 42) {
    TIPMappingRec entry;
    entry.Local = MakeSockAddr(Ip(local), port);
    entry.Orig = MakeSockAddr(Ip(orig), 110);
    entry.PID = pid;
    return entry;
}

class LSPTablesTest : public ::testing::Test {
protected:
    void SetUp() override { LspTablesModuleStart(); }
    void TearDown() override {
        SetClockForTests({});
        LspTablesModuleEnd();
    }
    TIPMapping& Table() { return *IPMappingTable(); }
};

TEST_F(LSPTablesTest, SocketAddressLayout) {
    const TSockAddrIn address = MakeSockAddr(Ip("127.66.1.2"), 1042);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), AF_INET);
    EXPECT_EQ((bytes[2] << 8) | bytes[3], 1042);  // network order
    EXPECT_EQ(bytes[4], 127);
    EXPECT_EQ(bytes[5], 66);
    EXPECT_EQ(bytes[6], 1);
    EXPECT_EQ(bytes[7], 2);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(SockAddrText(address), "127.66.1.2");
}

TEST_F(LSPTablesTest, ConnectionsAreMatchedByLocalAddressAloneAndIndependently) {
    Table().Add(Mapping("127.66.1.2", 1042, "192.0.2.10"));
    Table().Add(Mapping("127.66.7.8", 1042, "198.51.100.20"));
    ASSERT_EQ(Table().Count(), 2);

    // The port of the looked-up address plays no part: the peer's port is its own.
    TIPMappingRec* found =
        Table().GetIPMappingRecByLocalAddress(MakeSockAddr(Ip("127.66.7.8"), 55123));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SockAddrText(found->Orig), "198.51.100.20");
    EXPECT_EQ(Table().Count(), 2) << "a lookup leaves the entry in the table";

    auto claimed = Table().Claim(MakeSockAddr(Ip("127.66.1.2"), 40000));
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(SockAddrText(claimed->Orig), "192.0.2.10");
    EXPECT_EQ(claimed->PID, 42u);
    EXPECT_EQ(Table().Count(), 1);
    EXPECT_FALSE(Table().Claim(MakeSockAddr(Ip("127.66.1.2"), 40000)).has_value())
        << "an entry serves one connection";
    EXPECT_EQ(Table().GetIPMappingRecByLocalAddress(MakeSockAddr(Ip("127.0.0.1"), 1)), nullptr);
}

TEST_F(LSPTablesTest, EntriesSharingAnAddressAreClaimedInOrderOfCreation) {
    Table().Add(Mapping("127.66.3.3", 1000, "192.0.2.1", 1));
    Table().Add(Mapping("127.66.3.3", 1000, "192.0.2.2", 2));
    Table().Add(Mapping("127.66.3.3", 1000, "192.0.2.3", 3));
    std::vector<std::uint32_t> order;
    while (auto entry = Table().Claim(MakeSockAddr(Ip("127.66.3.3"), 0)))
        order.push_back(entry->PID);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(LSPTablesTest, AnEntryIsPurgedAtTheNextAddAfterAMinuteNotEarlier) {
    TDateTime now = 45000.5;
    SetClockForTests([&] { return now; });
    Table().Add(Mapping("127.66.1.1", 1000, "192.0.2.1"));
    ASSERT_NE(Table().Get(0), nullptr);
    EXPECT_DOUBLE_EQ(Table().Get(0)->Expires, now + MinutesToDays(1));

    now += SecondsToDays(59);
    Table().Add(Mapping("127.66.2.2", 1000, "192.0.2.2"));
    EXPECT_EQ(Table().Count(), 2) << "not yet a minute old";

    now += SecondsToDays(2);
    EXPECT_EQ(Table().Count(), 2) << "nothing is purged between two Adds";
    EXPECT_NE(Table().GetIPMappingRecByLocalAddress(MakeSockAddr(Ip("127.66.1.1"), 0)), nullptr);
    Table().Add(Mapping("127.66.3.3", 1000, "192.0.2.3"));
    ASSERT_EQ(Table().Count(), 2);
    EXPECT_EQ(SockAddrText(Table().Get(0)->Local), "127.66.2.2");
    EXPECT_EQ(SockAddrText(Table().Get(1)->Local), "127.66.3.3");
    EXPECT_EQ(Table().Get(2), nullptr);
    EXPECT_EQ(Table().Get(-1), nullptr);
}

TEST_F(LSPTablesTest, RemoveHandsTheEntryToTheCallerOnce) {
    Table().Add(Mapping("127.66.1.1", 1000, "192.0.2.1"));
    TIPMappingRec* entry = Table().Get(0);
    std::unique_ptr<TIPMappingRec> removed = Table().Remove(entry);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(SockAddrText(removed->Orig), "192.0.2.1");
    EXPECT_EQ(Table().Count(), 0);
    EXPECT_EQ(Table().Remove(entry), nullptr);
    EXPECT_EQ(Table().Count(), 0);
}

TEST_F(LSPTablesTest, ClaimsFromManyThreadsLoseAndDuplicateNothing) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    for (int i = 0; i < kThreads * kPerThread; ++i)
        Table().Add(Mapping("127.66.9.9", 1000, "192.0.2.1", static_cast<std::uint32_t>(i)));
    std::vector<std::vector<std::uint32_t>> claimed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (auto entry = Table().Claim(MakeSockAddr(Ip("127.66.9.9"), 0)))
                claimed[static_cast<std::size_t>(t)].push_back(entry->PID);
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<bool> seen(kThreads * kPerThread, false);
    for (const auto& list : claimed)
        for (std::uint32_t pid : list) {
            ASSERT_FALSE(seen[pid]) << "claimed twice: " << pid;
            seen[pid] = true;
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kPerThread);
}

TEST_F(LSPTablesTest, ProcessIdListsKeepEachIdOnceInOrder) {
    TProcessIdList& ignored = *IgnoredProcessIds();
    TProcessIdList& intercepted = *InterceptedProcessIds();
    ASSERT_NE(&ignored, &intercepted);
    // Processes of this machine that run for the whole test: this one and its parent.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto parent = static_cast<std::uint32_t>(::getppid());
    ignored.Add(self);
    ignored.Add(parent);
    ignored.Add(self);
    EXPECT_EQ(ignored.Items(), (std::vector<std::uint32_t>{self, parent}));
    EXPECT_TRUE(ignored.Find(parent));
    EXPECT_FALSE(intercepted.Find(self));
}

// A process is known by its id and its start time: it leaves the list when it ends, and
// an id handed to a new process is not the old one.
TEST_F(LSPTablesTest, ProcessIdListsForgetProcessesThatEnded) {
    std::map<std::uint32_t, std::uint64_t> running{{10, 1}, {20, 2}};
    TProcessIdList list([&](std::uint32_t pid) {
        const auto found = running.find(pid);
        return found == running.end() ? 0 : found->second;
    });
    list.Add(10);
    list.Add(20);
    list.Add(30);  // not running: never added
    EXPECT_EQ(list.Items(), (std::vector<std::uint32_t>{10, 20}));
    running.erase(10);
    EXPECT_FALSE(list.Find(10));
    running[10] = 3;  // the id comes back as another process
    EXPECT_FALSE(list.Find(10));
    EXPECT_EQ(list.Items(), (std::vector<std::uint32_t>{20}));
    running[20] = 4;
    EXPECT_TRUE(list.Items().empty());
}

// Each look at a process is a read of /proc: adding or finding one process looks at that
// process only, and the others' ends are found now and then, so the list stays small.
TEST_F(LSPTablesTest, ProcessIdListsLookOnlyAtTheProcessAskedFor) {
    std::map<std::uint32_t, std::uint64_t> running;
    std::map<std::uint32_t, int> looks;
    TProcessIdList list([&](std::uint32_t pid) {
        ++looks[pid];
        const auto found = running.find(pid);
        return found == running.end() ? 0 : found->second;
    });
    running = {{1, 1}, {2, 2}};
    list.Add(1);
    list.Add(2);
    looks.clear();
    EXPECT_FALSE(list.Find(3));
    EXPECT_TRUE(list.Find(2));
    running[3] = 3;
    list.Add(3);
    EXPECT_EQ(looks, (std::map<std::uint32_t, int>{{2, 1}, {3, 1}}));
    // A thousand short-lived processes, each gone before the next comes: the ended ones
    // are dropped on the way, without a look at every entry for every process added.
    looks.clear();
    for (std::uint32_t pid = 100; pid < 1100; ++pid) {
        running.erase(pid - 1);
        running[pid] = pid;
        list.Add(pid);
    }
    int total = 0;
    for (const auto& [pid, count] : looks)
        total += count;
    EXPECT_LT(total, 3 * 1000) << "a look at every entry would be five for each";
    EXPECT_EQ(list.Items(), (std::vector<std::uint32_t>{1, 2, 3, 1099}));
}

// The real processes: a child that has ended leaves the list.
TEST_F(LSPTablesTest, AChildThatEndedLeavesTheList) {
    TProcessIdList list;
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        std::_Exit(0);
    }
    list.Add(static_cast<std::uint32_t>(child));
    EXPECT_TRUE(list.Find(static_cast<std::uint32_t>(child)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(list.Find(static_cast<std::uint32_t>(child)));
}

TEST_F(LSPTablesTest, OutgoingAddressesCountEveryConnectInProgress) {
    const IpAddress server = Ip("192.0.2.7");
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(server));
    GlobalSetOutgoingPOPConnection(server);
    GlobalSetOutgoingPOPConnection(server);  // two connects to one server at once
    EXPECT_TRUE(GlobalCheckOutgoingPOPConnection(server));
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(Ip("192.0.2.8")));
    GlobalClearOutgoingPOPConnection(server);
    EXPECT_TRUE(GlobalCheckOutgoingPOPConnection(server)) << "one connect is still going on";
    GlobalClearOutgoingPOPConnection(server);
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(server));
    GlobalClearOutgoingPOPConnection(server);  // not found: only reported
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(server));
}

TEST_F(LSPTablesTest, TablesExistOnlyBetweenModuleStartAndEnd) {
    TIPMapping* table = IPMappingTable();
    LspTablesModuleStart();
    EXPECT_EQ(IPMappingTable(), table) << "a second start keeps the tables";
    GlobalSetOutgoingPOPConnection(Ip("192.0.2.9"));
    LspTablesModuleEnd();  // frees a list that is not empty
    EXPECT_EQ(IPMappingTable(), nullptr);
    EXPECT_EQ(IgnoredProcessIds(), nullptr);
    EXPECT_EQ(InterceptedProcessIds(), nullptr);
    GlobalSetOutgoingPOPConnection(Ip("192.0.2.9"));
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(Ip("192.0.2.9")));
    GlobalClearOutgoingPOPConnection(Ip("192.0.2.9"));
    LspTablesModuleStart();
    EXPECT_FALSE(GlobalCheckOutgoingPOPConnection(Ip("192.0.2.9")));
}

}  // namespace
}  // namespace gatemoor
