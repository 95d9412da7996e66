// The shared block: made once and usable by every process of the user, never used when
// someone else could have made or changed it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "redirect/LspShared.h"

namespace gatemoor::redirect {
namespace {

std::string FreshName(const char* what) {
    return "/gatemoor-lsp-test-" + std::to_string(::getpid()) + "-" + what;
}

// Maps the block in a child process (the block is mapped once per process).
bool ChildMaps(bool create) {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(MapSharedBlock(create) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LspShared, BlocksThatAreNotSafeAreNeverUsed) {
    struct Case {
        const char* name;
        mode_t mode;
        off_t size;
        bool usable;
    };
    const Case cases[] = {
        {"private", 0600, sizeof(SharedBlock), true},
        {"group may write", 0660, sizeof(SharedBlock), false},
        {"others may read", 0604, sizeof(SharedBlock), false},
        {"wrong size", 0600, 64, false},
        {"another version's size", 0600, sizeof(SharedBlock) - 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = FreshName(c.name[0] == 'p' ? "private" : "unsafe");
        ::shm_unlink(name.c_str());
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ::close(fd);
        ::setenv("GATEMOOR_LSP_SHM", name.c_str(), 1);
        EXPECT_EQ(ChildMaps(false), c.usable);
        ::shm_unlink(name.c_str());
    }
}

TEST(LspShared, OnlyTheMainProgramCreatesTheBlock) {
    const std::string name = FreshName("create");
    ::shm_unlink(name.c_str());
    ::setenv("GATEMOOR_LSP_SHM", name.c_str(), 1);
    EXPECT_FALSE(ChildMaps(false));  // a foreign program finds none and fails open
    EXPECT_TRUE(ChildMaps(true));
    EXPECT_TRUE(ChildMaps(false));
    struct stat info {};
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::close(fd);
    ::shm_unlink(name.c_str());
}

// A process that died while it initialised a fresh block leaves its id in it; the next
// process takes the initialisation over instead of waiting for it for ever.
TEST(LspShared, InitialisationLeftHalfDoneIsTakenOver) {
    const std::string name = FreshName("half");
    ::shm_unlink(name.c_str());
    ::setenv("GATEMOOR_LSP_SHM", name.c_str(), 1);
    const pid_t dead = ::fork();
    if (dead == 0) std::_Exit(0);
    ::waitpid(dead, nullptr, 0);
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(SharedBlock)), 0);
    auto* block = static_cast<SharedBlock*>(
        ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(block, MAP_FAILED);
    block->state = static_cast<std::uint32_t>(dead);
    EXPECT_TRUE(ChildMaps(false));
    EXPECT_EQ(block->state, kSharedReady);
    EXPECT_EQ(block->layout, kSharedLayout);
    ::munmap(block, sizeof(SharedBlock));
    ::shm_unlink(name.c_str());
}

// A block of the user's own left by another version of the program is made anew by the
// program's calls (renew), never by a foreign program's library.
TEST(LspShared, TheProgramRenewsABlockOfAnotherVersion) {
    const std::string name = FreshName("renew");
    ::shm_unlink(name.c_str());
    ::setenv("GATEMOOR_LSP_SHM", name.c_str(), 1);
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 72), 0);  // the size of the first layout
    ::close(fd);
    EXPECT_FALSE(ChildMaps(true));
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(MapSharedBlock(true, true) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ChildMaps(false));
    ::shm_unlink(name.c_str());
}

// A block of this test's own, mapped in this process for the tests below.
class SharedBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, sizeof(SharedBlock)), 0);
        block_ = static_cast<SharedBlock*>(
            ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        ASSERT_NE(block_, MAP_FAILED);
    }
    void TearDown() override {
        ::munmap(block_, sizeof(SharedBlock));
        ::shm_unlink(name_.c_str());
    }
    const std::string name_ = FreshName("block");
    SharedBlock* block_ = nullptr;
};

// The latest slots of step-asides are kept whole; the count goes on beyond them.
TEST_F(SharedBlockTest, StepAsidesAreCountedAndTheLatestKept) {
    constexpr std::uint64_t kRecorded = kStepAsideSlots + 8;
    for (std::uint64_t i = 0; i < kRecorded; ++i)
        RecordStepAside(*block_, i % 2 ? StepAsideReason::NoAnswer : StepAsideReason::NotRunning,
                        static_cast<std::uint32_t>(i), 110);
    EXPECT_EQ(block_->stepAsideCount, kRecorded);
    StepAside read{};
    for (std::uint64_t i = 0; i < kRecorded; ++i) {
        SCOPED_TRACE(i);
        const bool kept = i >= kRecorded - kStepAsideSlots;
        ASSERT_EQ(ReadStepAside(*block_, i, read), kept);
        if (!kept) continue;
        EXPECT_EQ(read.ipv4, i);
        EXPECT_EQ(read.port, 110);
        EXPECT_EQ(read.processId, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(read.reason, static_cast<std::uint8_t>(i % 2 ? StepAsideReason::NoAnswer
                                                                : StepAsideReason::NotRunning));
        EXPECT_STREQ(read.program, std::string(program_invocation_short_name).substr(0, 16).c_str());
        EXPECT_LE(std::abs(read.time - static_cast<std::int64_t>(::time(nullptr))), 5);
    }
    EXPECT_FALSE(ReadStepAside(*block_, kRecorded, read)) << "not recorded yet";
}

// The running program is known by its id and its start time: once it has ended, or when
// its id names another process, it no longer counts.
TEST_F(SharedBlockTest, TheRecordedProgramCountsOnlyWhileItRuns) {
    EXPECT_FALSE(ProgramRunning(*block_));
    PublishProgram(*block_);
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(block_->programProcessId, self);
    EXPECT_EQ(block_->programStartTicks, ProcessStartTicks(self));
    EXPECT_TRUE(ProgramRunning(*block_));
    EXPECT_TRUE(IsRecordedProgram(*block_, self));
    EXPECT_TRUE(IsThisRecordedProgram(*block_, self));
    EXPECT_TRUE(IsThisRecordedProgram(*block_, self)) << "its start time kept";
    EXPECT_FALSE(IsRecordedProgram(*block_, self + 1));
    EXPECT_FALSE(IsThisRecordedProgram(*block_, self + 1));
    block_->programStartTicks += 1;  // the same id, another process
    EXPECT_FALSE(IsRecordedProgram(*block_, self));
    EXPECT_FALSE(IsThisRecordedProgram(*block_, self));
    EXPECT_FALSE(ProgramRunning(*block_));
    WithdrawProgram(*block_);
    EXPECT_EQ(block_->programProcessId, 0u);

    const pid_t child = ::fork();
    if (child == 0) {
        // A fork's child is not its parent, whose start time this process knew.
        PublishProgram(*block_);
        std::_Exit(IsThisRecordedProgram(*block_, static_cast<std::uint32_t>(::getpid())) ? 0 : 1);
    }
    // Ended but not yet collected (killed, its parent busy): it runs no more.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ended.si_status, 0) << "the child knew itself for the recorded program";
    EXPECT_EQ(block_->programProcessId, static_cast<std::uint32_t>(child));
    EXPECT_EQ(ProcessStartTicks(static_cast<std::uint32_t>(child)), 0u);
    EXPECT_FALSE(ProgramRunning(*block_)) << "it has ended, not yet collected";
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ProgramRunning(*block_)) << "it has ended";
    WithdrawProgram(*block_);  // another process's entry is left alone
    EXPECT_EQ(block_->programProcessId, static_cast<std::uint32_t>(child));
}

TEST(LspShared, ProcessStartTicks) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_GT(ProcessStartTicks(self), 0u);
    EXPECT_EQ(ProcessStartTicks(self), ProcessStartTicks(self));
    EXPECT_LE(ProcessStartTicks(1), ProcessStartTicks(self));
    EXPECT_EQ(ProcessStartTicks(0), 0u);
    EXPECT_EQ(ProcessStartTicks(0x7FFFFFFE), 0u);
}

}  // namespace
}  // namespace gatemoor::redirect
