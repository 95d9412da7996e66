// The link token: made once per user and kept, it checks only for the command and the
// parameters it was made for, under the secret it was made with.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <regex>
#include <string>
#include <vector>

#include "foundation/VornReg.h"
#include "mail/LinkToken.h"
#include "mail/VornUrl.h"
#include "platform/SettingsStore.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

class LinkTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::RemoveStoredValue(SettingsBaseName(), kReportServiceSection, {});
    }
    static TVornUrl Link(const std::string& command, const Lines& params) {
        TVornUrl url;
        url.SetCommand(command);
        for (const std::string& line : params)
            url.AddParam(line);
        return url;
    }
    // The link as the service reads it back from its text.
    static TVornUrl ReadBack(const std::string& text) {
        TVornUrl url;
        url.Parse(text);
        return url;
    }
};

TEST_F(LinkTokenTest, TheSecretIsMadeOnceAndKept) {
    EXPECT_FALSE(
        HasValidLinkToken(Link("GetReport", {"File=a.htm", "Token=" + std::string(32, '0')})))
        << "no secret made yet: nothing checks";
    const std::string secret = LinkSecret();
    ASSERT_EQ(secret.size(), kLinkSecretBytes);
    EXPECT_EQ(LinkSecret(), secret);
    const SettingRead<std::string> stored =
        TryReadSettingText(kReportServiceSection, kLinkSecretValue);
    ASSERT_TRUE(stored.found);
    EXPECT_TRUE(std::regex_match(stored.value, std::regex("[0-9a-f]{64}"))) << stored.value;

    // A stored value that is no secret is replaced, and the links of the old one stop
    // checking; the key of earlier versions goes when a secret is made.
    const std::string link = SignedLinkText(Link("GetReport", {"File=a.htm"}));
    EXPECT_TRUE(HasValidLinkToken(ReadBack(link)));
    for (const char* junk :
         {"short", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}) {
        SCOPED_TRACE(junk);
        WriteSettingText(kReportServiceSection, kLinkSecretValue, junk);
        WriteSettingText(kReportServiceSection, kOldLinkKeyValue, std::string(32, 'a'));
        EXPECT_FALSE(HasValidLinkToken(ReadBack(link)));
        const std::string renewed = LinkSecret();
        EXPECT_EQ(renewed.size(), kLinkSecretBytes);
        EXPECT_NE(renewed, secret);
        EXPECT_FALSE(TryReadSettingText(kReportServiceSection, kOldLinkKeyValue).found);
    }
}

// Another program (a second instance, the user's editor) rewrites the store: links are
// signed with the new secret from the next message on, never with one half-way through.
TEST_F(LinkTokenTest, ASecretStoredByAnotherProgramSignsFromTheNextMessageOn) {
    const std::string first = LinkSecret();
    const std::string link = SignedLinkText(Link("GetReport", {"File=a.htm"}));
    const auto storeAsAnotherProgram = [](const std::string& hex) {
        QSettings store(QString::fromStdString(platform::SettingsFilePath(SettingsBaseName())),
                        QSettings::IniFormat);
        store.setValue(QString::fromStdString(std::string(kReportServiceSection) + "/" +
                                              kLinkSecretValue),
                       QString::fromStdString(hex));
        store.sync();
        ASSERT_EQ(store.status(), QSettings::NoError);
    };
    {
        const platform::SettingsSnapshotScope message;
        EXPECT_EQ(LinkSecret(), first);
        storeAsAnotherProgram(std::string(64, 'b'));
        EXPECT_EQ(LinkSecret(), first) << "a message keeps the settings it started with";
        EXPECT_TRUE(HasValidLinkToken(ReadBack(link)));
    }
    EXPECT_EQ(LinkSecret(), std::string(kLinkSecretBytes, '\xbb'));
    EXPECT_FALSE(HasValidLinkToken(ReadBack(link)));
    const std::string relinked = SignedLinkText(Link("GetReport", {"File=a.htm"}));
    EXPECT_TRUE(HasValidLinkToken(ReadBack(relinked)));
    EXPECT_NE(relinked, link);
}

TEST_F(LinkTokenTest, ATokenChecksOnlyForWhatItWasMadeFor) {
    const TVornUrl made = Link("GetBackup", {"UserId=SingleUser", "File=Backup(fghij).eml"});
    const std::string signedText = SignedLinkText(made);
    const TVornUrl good = ReadBack(signedText);
    const std::string token = good.Value(kLinkTokenParam);
    ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << signedText;
    const std::string oldSecret = LinkSecret();
    std::string upper = token;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');

    struct Case {
        const char* name;
        std::string command;
        Lines params;
        bool valid;
    };
    const std::string t = "Token=" + token;
    const Case cases[] = {
        {"as made", "GetBackup", {"UserId=SingleUser", "File=Backup(fghij).eml", t}, true},
        {"token anywhere among the parameters", "GetBackup",
         {t, "UserId=SingleUser", "File=Backup(fghij).eml"}, true},
        {"name of the token in another case", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "TOKEN=" + token}, true},
        {"another file", "GetBackup", {"UserId=SingleUser", "File=Backup(zzzzz).eml", t}, false},
        {"another user", "GetBackup", {"UserId=Other", "File=Backup(fghij).eml", t}, false},
        {"another command", "GetReport", {"UserId=SingleUser", "File=Backup(fghij).eml", t}, false},
        {"command in another case", "getbackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", t}, false},
        {"a parameter added", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "Download=1", t}, false},
        {"a parameter left out", "GetBackup", {"File=Backup(fghij).eml", t}, false},
        {"parameters in another order", "GetBackup",
         {"File=Backup(fghij).eml", "UserId=SingleUser", t}, false},
        {"a parameter name in another case", "GetBackup",
         {"userid=SingleUser", "File=Backup(fghij).eml", t}, false},
        {"two parameters run together", "GetBackup",
         {"UserId=SingleUser\nFile=Backup(fghij).eml", t}, false},
        {"truncated token", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "Token=" + token.substr(0, 31)}, false},
        {"token with a digit more", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "Token=" + token + "0"}, false},
        {"token in upper case", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "Token=" + upper}, upper == token},
        {"empty token", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "Token="}, false},
        {"no token", "GetBackup", {"UserId=SingleUser", "File=Backup(fghij).eml"}, false},
        {"the earlier link key", "GetBackup",
         {"UserId=SingleUser", "File=Backup(fghij).eml", "Key=" + std::string(32, '0')}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasValidLinkToken(Link(c.command, c.params)), c.valid);
    }

    // Under a new secret the old token no longer checks; it still does under the old one.
    platform::RemoveStoredValue(SettingsBaseName(), kReportServiceSection, kLinkSecretValue);
    ASSERT_NE(LinkSecret(), oldSecret);
    EXPECT_FALSE(HasValidLinkToken(good));
    EXPECT_TRUE(HasValidLinkToken(good, oldSecret));
    EXPECT_TRUE(HasValidLinkToken(ReadBack(SignedLinkText(made))));
}

TEST_F(LinkTokenTest, SigningReplacesATokenAndSurvivesTheLinkText) {
    // Values with every character a name may hold: encoded in the text, decoded before
    // the token is checked.
    TVornUrl url = Link("ModifyFileExt", {"FileExt=a&b c+%", "NewRisk=0", "OrigRisk=3",
                                          "Report=Full_Report \xC3\xA9t\xC3\xA9 (x1y2z).htm"});
    url.AddParam("Token=ffffffffffffffffffffffffffffffff");
    SignLink(url);
    EXPECT_EQ(url.ParamCount(), 5u) << "one token, last";
    EXPECT_EQ(url.Params().back().substr(0, 6), "Token=");
    const TVornUrl back = ReadBack(url.ToString());
    EXPECT_EQ(back.Value("FileExt"), "a&b c+%");
    EXPECT_TRUE(HasValidLinkToken(back)) << url.ToString();

    // The token of the same command and parameters is the same under the same secret,
    // different under another; no secret makes no token.
    const Lines params{"File=x"};
    EXPECT_EQ(MakeLinkToken("k1", "GetReport", params), MakeLinkToken("k1", "GetReport", params));
    EXPECT_NE(MakeLinkToken("k1", "GetReport", params), MakeLinkToken("k2", "GetReport", params));
    EXPECT_EQ(MakeLinkToken("", "GetReport", params), "");
    EXPECT_NE(MakeLinkToken("k1", "GetReport", {"a=1", "b=2"}),
              MakeLinkToken("k1", "GetReport", {"a=1\nb=2"}));
    EXPECT_NE(MakeLinkToken("k1", "GetReport", {"File=x"}),
              MakeLinkToken("k1", "GetReportFile=x", {}));
}

}  // namespace
}  // namespace gatemoor
