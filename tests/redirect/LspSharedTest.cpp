// The shared block: made once and usable by every process of the user, never used when
// someone else could have made or changed it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace gatemoor::redirect
