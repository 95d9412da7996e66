// What the installation leaves for the uninstaller: the marker, the computer's random
// identifier and the installation day, each made once and kept by a reinstall.
#include <gtest/gtest.h>

#include <set>

#include "foundation/Installation.h"
#include "platform/SettingsStore.h"

namespace gatemoor {
namespace {

class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clear();
        SetClockForTests([] { return 45123.75; });
    }
    void TearDown() override {
        SetClockForTests({});
        Clear();
    }
    static void Clear() {
        platform::RemoveStoredValue(InstallationStoreName(), kUninstallMarkerSection, "");
        platform::RemoveStoredValue(InstallationStoreName(), kInstallationSection, "");
    }
};

TEST_F(InstallationTest, RecordsTheMarkerTheIdentifierAndTheDayOnce) {
    EXPECT_FALSE(ReadUninstallMarker());
    EXPECT_FALSE(ReadComputerId());
    ASSERT_TRUE(RecordInstallation());
    EXPECT_EQ(ReadUninstallMarker(), 0);
    EXPECT_EQ(ReadInstallDay(), 45123);
    const auto id = ReadComputerId();
    ASSERT_TRUE(id);
    EXPECT_EQ(platform::ReadStoredText(InstallationStoreName(), kInstallationSection,
                                       kComputerIdName),
              ComputerIdText(*id));

    // A reinstall on a later day, after a survey was offered, keeps all three.
    ASSERT_TRUE(WriteUninstallMarker(45130));
    SetClockForTests([] { return 45200.1; });
    ASSERT_TRUE(RecordInstallation());
    EXPECT_EQ(ReadUninstallMarker(), 45130);
    EXPECT_EQ(ReadInstallDay(), 45123);
    EXPECT_EQ(ReadComputerId(), id);
}

TEST_F(InstallationTest, AnUnreadableIdentifierIsMadeAfreshAndEachIsRandom) {
    ASSERT_TRUE(platform::WriteStoredText(InstallationStoreName(), kInstallationSection,
                                          kComputerIdName, "not an identifier"));
    EXPECT_FALSE(ReadComputerId());
    std::set<std::string> seen;
    for (int install = 0; install < 8; ++install) {
        Clear();
        ASSERT_TRUE(CreateInstallationIdentity());
        const auto id = ReadComputerId();
        ASSERT_TRUE(id);
        seen.insert(ComputerIdText(*id));
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(InstallationText, ComputerIdTextRoundTripsAndRefusesAnythingElse) {
    TComputerId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(ComputerIdText(id), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(ParseComputerId("00112233445566778899AABBCCDDEEFF"), id);
    for (const char* bad : {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                            "0011223344556677889-aabbccddeeff", "g0112233445566778899aabbccddeeff"})
        EXPECT_FALSE(ParseComputerId(bad)) << bad;
}

TEST(InstallationText, DayNumberDropsTheTimeOfDay) {
    EXPECT_EQ(DayNumber(45123.0), 45123);
    EXPECT_EQ(DayNumber(45123.999), 45123);
    EXPECT_EQ(DayNumber(2.5), 2);
}

}  // namespace
}  // namespace gatemoor
