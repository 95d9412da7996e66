#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProgramFolder.h"
#include "platform/SettingsStore.h"
#include "support/TestSupport.h"

namespace gatemoor::platform {
namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { SetSettingsFolder(folder_.Path()); }
    void TearDown() override { SetSettingsFolder(test::TestRoot() + "/settings"); }
    test::TempFolder folder_;
};

TEST_F(SettingsStoreTest, IntegersRoundTripPerSection) {
    EXPECT_FALSE(ReadStoredInteger("Prog", "New Section", "Value"));
    EXPECT_TRUE(WriteStoredInteger("Prog", "New Section", "Value", -17));
    EXPECT_TRUE(WriteStoredInteger("Prog", "Other", "Value", 5));
    EXPECT_EQ(ReadStoredInteger("Prog", "New Section", "Value"), -17);
    EXPECT_EQ(ReadStoredInteger("Prog", "Other", "Value"), 5);
    EXPECT_FALSE(ReadStoredInteger("Another Program", "New Section", "Value"));
    EXPECT_EQ(SettingsFilePath("Prog"), folder_.File("Prog.conf"));
}

TEST_F(SettingsStoreTest, ValuesOfAnotherTypeReadAsNotFound) {
    struct Case {
        const char* name;
        const char* stored;
    } cases[] = {{"text", "abc"}, {"empty", ""}, {"fraction", "1.5"}, {"too big", "99999999999"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteStoredText("Prog", "S", c.name, c.stored));
        EXPECT_FALSE(ReadStoredInteger("Prog", "S", c.name));
    }
}

// A key is found however its slashes are written, as the store itself lists it.
TEST_F(SettingsStoreTest, KeysAreFoundWhateverTheirSlashes) {
    ASSERT_TRUE(WriteStoredInteger("Prog", "Sec", "Val", 3));
    for (const auto& [section, name] : std::vector<std::pair<std::string, std::string>>{
             {"Sec", "Val"}, {"/Sec", "Val"}, {"Sec/", "Val"}, {"/Sec/", "Val/"}, {"", "Sec/Val"},
             {"", "//Sec//Val//"}}) {
        SCOPED_TRACE(section + " " + name);
        EXPECT_EQ(ReadStoredInteger("Prog", section, name), 3);
    }
    EXPECT_FALSE(ReadStoredInteger("Prog", "Se", "c/Val/x"));
}

TEST_F(SettingsStoreTest, RemovingAValue) {
    WriteStoredInteger("Prog", "S", "A", 1);
    RemoveStoredValue("Prog", "S", "A");
    EXPECT_FALSE(ReadStoredInteger("Prog", "S", "A"));
}

TEST_F(SettingsStoreTest, RunOnlyOverridesWinWithoutWritingTheStore) {
    WriteStoredInteger("Prog", "Security Settings", "Web Content", 1);
    SetIntegerOverride("security settings", "WEB CONTENT", 0);
    SetIntegerOverride("Security Settings", "Pictures", 3);
    EXPECT_EQ(ReadStoredInteger("Prog", "Security Settings", "Web Content"), 0);
    EXPECT_EQ(ReadStoredInteger("Prog", "Security Settings", "Pictures"), 3);
    EXPECT_EQ(ReadStoredInteger("Prog", "Other", "Pictures"), std::nullopt);
    EXPECT_EQ(test::ReadFile(SettingsFilePath("Prog")).find("Pictures"), std::string::npos);
    ClearIntegerOverrides();
    EXPECT_EQ(ReadStoredInteger("Prog", "Security Settings", "Web Content"), 1);
    EXPECT_FALSE(ReadStoredInteger("Prog", "Security Settings", "Pictures"));
}

// Reads come from a snapshot of the store; another program's change (the desktop program
// beside the proxy, a hand edit) must still reach the next read, however the file was
// written and however long ago the snapshot was made.
TEST_F(SettingsStoreTest, AnotherProgramsChangeReachesTheNextRead) {
    struct Case {
        const char* name;
        bool aged;      // the file was last written long before the first read
        bool replaced;  // written anew and renamed over (as Qt does), else rewritten in place
    } cases[] = {{"just written, rewritten in place", false, false},
                 {"old, rewritten in place", true, false},
                 {"old, replaced", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder_.File("Prog.conf");
        test::WriteFile(file, "[S]\nA=1\n");
        if (c.aged) {
            const timespec hourAgo{std::time(nullptr) - 3600, 0};
            const timespec times[2] = {hourAgo, hourAgo};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 1);
        if (c.replaced) {
            test::WriteFile(file + ".new", "[S]\nA=22\n");
            ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
        } else {
            test::WriteFile(file, "[S]\nA=22\n");
        }
        EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 22);
        EXPECT_EQ(ReadStoredText("Prog", "S", "A"), "22");
    }
}

// A scope (one screened message) reads the store once: a change made meanwhile by another
// program takes effect after it, while a write of the scope's own thread is seen at once.
TEST_F(SettingsStoreTest, AScopeKeepsItsSnapshotButSeesItsOwnWrites) {
    const std::string file = folder_.File("Prog.conf");
    test::WriteFile(file, "[S]\nA=1\n");
    {
        SettingsSnapshotScope scope;
        EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 1);
        test::WriteFile(file, "[S]\nA=22\n");
        EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 1);
        {
            SettingsSnapshotScope nested;
            EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 1);
        }
        EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 1);
        ASSERT_TRUE(WriteStoredText("Prog", "S", "Key", "made now"));
        EXPECT_EQ(ReadStoredText("Prog", "S", "Key"), "made now");
    }
    EXPECT_EQ(ReadStoredInteger("Prog", "S", "A"), 22);
    EXPECT_EQ(ReadStoredText("Prog", "S", "Key"), "made now");
}

TEST(ProgramFolder, OverrideReplacesTheCachedFolder) {
    const std::string original = ProgramFolder();
    test::TempFolder other;
    OverrideProgramFolder(other.Path() + "/");
    EXPECT_EQ(ProgramFolder(), other.Path());
    OverrideProgramFolder(original);
    EXPECT_EQ(ProgramFolder(), original);
}

// The program folder never follows the executable: a build tree or a program copy can be
// removed without taking the user's backups and reports along.
TEST(ProgramFolder, DefaultIsTheHomeSettingElseTheUsersDataFolder) {
    struct Case {
        const char* name;
        const char* home;     // GATEMOOR_HOME, null: unset
        const char* xdgData;  // XDG_DATA_HOME, null: unset
        const char* user;     // HOME
        std::string expected;
    };
    const Case cases[] = {
        {"GATEMOOR_HOME wins", "/srv/gm/", "/data", "/home/u", "/srv/gm"},
        {"XDG data folder", nullptr, "/data/", "/home/u", "/data/Gatemoor"},
        {"empty XDG data folder", "", "", "/home/u", "/home/u/.local/share/Gatemoor"},
        {"relative XDG data folder is ignored", nullptr, "data", "/home/u",
         "/home/u/.local/share/Gatemoor"},
        {"neither", nullptr, nullptr, "/home/u", "/home/u/.local/share/Gatemoor"},
    };
    const std::string saved[] = {std::getenv("GATEMOOR_HOME") ? std::getenv("GATEMOOR_HOME") : "",
                                 std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "",
                                 std::getenv("HOME") ? std::getenv("HOME") : ""};
    const auto set = [](const char* name, const char* value) {
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("GATEMOOR_HOME", c.home);
        set("XDG_DATA_HOME", c.xdgData);
        set("HOME", c.user);
        EXPECT_EQ(DefaultProgramFolder(), c.expected);
    }
    set("GATEMOOR_HOME", saved[0].empty() ? nullptr : saved[0].c_str());
    set("XDG_DATA_HOME", saved[1].empty() ? nullptr : saved[1].c_str());
    set("HOME", saved[2].empty() ? nullptr : saved[2].c_str());
}

}  // namespace
}  // namespace gatemoor::platform
