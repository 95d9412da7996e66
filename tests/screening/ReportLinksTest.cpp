#include "screening/ReportLinks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "mail/EmailDecoders.h"
#include "mail/EmailMsg.h"
#include "screening/ScreeningContext.h"
#include "support/LinkTokens.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(ReportLinks, ReportAndBackupUrls) {
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    Lines lines = SplitLines("Subject: Quarterly figures for the whole team\r\n\r\nx\r\n");
    message.SetRawMail(lines);
    TScreeningContext ctx;
    ctx.message = &message;
    const std::string report = ReportFileName(ctx);
    const std::string name = fs::path(report).filename().string();
    // "Full_Report " and the first 25 characters of the subject, blanks as "_".
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Full_Report_Quarterly_figures_for_the\([A-Za-z0-9]{5}\)\.htm)")))
        << name;
    EXPECT_EQ(ReportFileName(ctx), report) << "the name is kept in the record";
    const std::string encoded = std::regex_replace(std::regex_replace(name, std::regex("\\("), "%28"),
                                                   std::regex("\\)"), "%29");
    // Each with its token (checked, then left out of the comparison).
    EXPECT_EQ(test::WithoutCheckedTokens(GetReportUrl(ctx)),
              "http://LocalHost:6173/GetReport?UserId=SingleUser&File=" + encoded);
    EXPECT_EQ(GetBackupUrl(ctx, ".eml"), "");
    ctx.record.SetBackupFile("Backup(ab1cd).eml");
    EXPECT_EQ(test::WithoutCheckedTokens(GetBackupUrl(ctx, ".eml")),
              "http://LocalHost:6173/GetBackup?UserId=SingleUser&File=Backup%28ab1cd%29.eml&FileExt=.eml");
    EXPECT_NE(GetBackupUrl(ctx, ".eml").find("&Token="), std::string::npos);
}

}  // namespace
}  // namespace gatemoor
