// The report's risk-change links and the link key they carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "foundation/VornReg.h"
#include "mail/VornUrl.h"
#include "platform/SettingsStore.h"
#include "screening/FileExtensions.h"
#include "screening/RiskChangeLinks.h"

namespace gatemoor {
namespace {

class RiskChangeLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::RemoveStoredValue(SettingsBaseName(), kReportServiceSection, kLinkKeyValue);
    }
};

TEST_F(RiskChangeLinksTest, TheKeyIsMadeOnceAndKept) {
    EXPECT_FALSE(IsRiskChangeKey(""));
    EXPECT_FALSE(IsRiskChangeKey(std::string(32, '0')));  // no key made yet: nothing matches
    const std::string key = RiskChangeKey();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
    EXPECT_EQ(RiskChangeKey(), key);
    EXPECT_TRUE(IsRiskChangeKey(key));
    EXPECT_FALSE(IsRiskChangeKey(key.substr(0, 31)));
    EXPECT_FALSE(IsRiskChangeKey(key + "0"));
    std::string other = key;
    other[5] = other[5] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(IsRiskChangeKey(other));

    // A stored value that is no key is replaced by a new one.
    WriteSettingText(kReportServiceSection, kLinkKeyValue, "short");
    EXPECT_FALSE(IsRiskChangeKey("short"));
    const std::string renewed = RiskChangeKey();
    EXPECT_EQ(renewed.size(), 32u);
    EXPECT_NE(renewed, key);
}

TEST_F(RiskChangeLinksTest, OneLinkPerOtherRiskLevel) {
    const std::string key = RiskChangeKey();
    TFileExtension exe;
    exe.SetExtension("EXE");
    exe.SetRisk(3);
    const std::string line = RiskChangeLine(exe);
    EXPECT_EQ(line.find("  Change the risk of files with extension \".EXE\" (now very high) to:"),
              0u)
        << line;
    const std::string prefix = "http://LocalHost:" + std::to_string(ReportServicePort()) +
                               "/ModifyFileExt?FileExt=EXE&amp;NewRisk=";
    for (const auto& [level, name] : {std::pair{0, "low"}, {1, "moderate"}, {2, "high"}}) {
        const std::string link = " <a href=\"" + prefix + std::to_string(level) +
                                 "&amp;OrigRisk=3&amp;Key=" + key + "\">" + name + "</a>";
        EXPECT_NE(line.find(link), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("NewRisk=3"), std::string::npos);

    TFileExtension unknown;
    unknown.SetExtension("a<b");
    const std::string unknownLine = RiskChangeLine(unknown);
    EXPECT_NE(unknownLine.find("extension \".a&lt;b\" (now unknown)"), std::string::npos)
        << unknownLine;
    EXPECT_NE(unknownLine.find("FileExt=a%3Cb&amp;NewRisk=3&amp;OrigRisk=-1"), std::string::npos);
    EXPECT_EQ(std::count(unknownLine.begin(), unknownLine.end(), '>') -
                  std::count(unknownLine.begin(), unknownLine.end(), '<'),
              0);

    TFileExtension classId;
    classId.SetExtension("{00020C01-0000-0000-C000-000000000046}");
    EXPECT_EQ(RiskChangeLine(classId), "");
    EXPECT_EQ(RiskChangeLine(TFileExtension()), "");

    // A link read back gives what was written.
    TVornUrl url;
    url.Parse(RiskChangeLink("a&b", 0, 2));
    EXPECT_EQ(url.Command(), "ModifyFileExt");
    EXPECT_EQ(url.Value("FileExt"), "a&b");
    EXPECT_EQ(url.Value("NewRisk"), "0");
    EXPECT_EQ(url.Value("OrigRisk"), "2");
    EXPECT_EQ(url.Value("Key"), key);
}

}  // namespace
}  // namespace gatemoor
