// The survey's configuration file: values read, unusable ones refused with a reason and
// their defaults kept.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestSupport.h"
#include "uninstaller/SurveyConfig.h"

namespace gatemoor {
namespace {

TEST(SurveyConfig, WithoutAFileTheDefaultsHold) {
    std::vector<std::string> problems;
    const TSurveyConfig config = LoadSurveyConfig("", &problems);
    EXPECT_EQ(config.mailServer, "mail.vornsmithy.com");
    EXPECT_EQ(config.mailPort, 25);
    EXPECT_EQ(config.heloName, "LocalHost");
    EXPECT_EQ(config.timeoutMs, 60000);
    EXPECT_TRUE(problems.empty());
}

TEST(SurveyConfig, ReadsEveryValueAndRefusesUnusableOnes) {
    test::TempFolder folder;
    test::WriteFile(folder.File("sweepout.conf"),
                    "[Survey]\n"
                    "MailServer=127.0.0.1\n"
                    "MailPort=2525\n"
                    "HeloName=tester.test\n"
                    "FeedbackHost=feedback.test\n"
                    "Sender=uninstall@feedback.test\n"
                    "Recipient=info@feedback.test\n"
                    "TimeoutMs=1500\n");
    std::vector<std::string> problems;
    TSurveyConfig config = LoadSurveyConfig(folder.File("sweepout.conf"), &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(config.mailServer, "127.0.0.1");
    EXPECT_EQ(config.mailPort, 2525);
    EXPECT_EQ(config.heloName, "tester.test");
    EXPECT_EQ(config.feedbackHost, "feedback.test");
    EXPECT_EQ(config.sender, "uninstall@feedback.test");
    EXPECT_EQ(config.recipient, "info@feedback.test");
    EXPECT_EQ(config.timeoutMs, 1500);

    test::WriteFile(folder.File("bad.conf"),
                    "[Survey]\n"
                    "MailPort=70000\n"
                    "Recipient=\"info@feedback.test> NOTIFY=NEVER\"\n"
                    "HeloName=\n"
                    "TimeoutMs=soon\n");
    problems.clear();
    config = LoadSurveyConfig(folder.File("bad.conf"), &problems);
    EXPECT_EQ(problems.size(), 4u);
    EXPECT_EQ(config.mailPort, 25);
    EXPECT_EQ(config.recipient, "info@vornsmithy.com");
    EXPECT_EQ(config.heloName, "LocalHost");
    EXPECT_EQ(config.timeoutMs, 60000);
}

TEST(SurveyConfig, TheEnvironmentNamesTheFile) {
    ::setenv("GATEMOOR_SURVEY_CONFIG", "/some/where/survey.conf", 1);
    EXPECT_EQ(SurveyConfigPath(), "/some/where/survey.conf");
    ::unsetenv("GATEMOOR_SURVEY_CONFIG");
    std::vector<std::string> problems;
    (void)LoadSurveyConfig("/some/where/survey.conf", &problems);
    EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
}  // namespace gatemoor
