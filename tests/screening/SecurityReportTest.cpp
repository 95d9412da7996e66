#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/EmailMsg.h"
#include "screening/BackupShortForm.h"
#include "screening/EmailInfo.h"
#include "screening/ReportLinks.h"
#include "screening/SecurityReport.h"
#include "support/LinkTokens.h"
#include "support/TestSupport.h"
#include "util/VornUtilFolders.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines SplitLines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string CrLfJoined(const Lines& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

constexpr std::string_view kPlainMessage =
    "From: Alice <alice@example.com>\n"
    "To: bob@example.com\n"
    "Subject: Hello\n"
    "Date: Tue, 5 Mar 2002 10:11:12 +0100\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hi Bob\n";

std::string MessageWith(std::string_view headers, std::string_view body = "Hello there.\n") {
    return std::string(headers) + "\n" + std::string(body);
}

// One message as the pipeline holds it: backed up first, then loaded from literal text,
// with its own context.
class Screened {
public:
    explicit Screened(std::string_view text, bool withBackup = true) : original_(SplitLines(text)) {
        message_.SetSaveOnDestroy(false);
        message_.SetEnsureTextBodyFlag(false);
        if (withBackup) {
            backupFile_ = SaveBackup(original_);
            EXPECT_FALSE(backupFile_.empty());
            ctx.record.SetBackupFile(backupFile_);
        }
        Lines lines = original_;
        EXPECT_TRUE(message_.SetRawMail(lines));
        (void)message_.Parts();
        ctx.message = &message_;
    }

    TEmailMsg& Message() { return message_; }
    [[nodiscard]] const Lines& Original() const { return original_; }
    [[nodiscard]] const std::string& BackupFile() const { return backupFile_; }
    [[nodiscard]] std::string BackupPath() const { return BackupsFolder() + "/" + backupFile_; }
    [[nodiscard]] std::string ReportPath() const {
        return ReportsFolder() + "/" + ctx.record.ReportFile();
    }
    [[nodiscard]] std::string Report() const { return test::ReadFile(ReportPath()); }

    TScreeningContext ctx;

private:
    Lines original_;
    std::string backupFile_;
    TEmailMsg message_;
};

struct Line {
    std::string text;
    TSimpleHtmlMode mode;
    friend bool operator==(const Line&, const Line&) = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << "{\"" << line.text << "\", mode " << static_cast<int>(line.mode) << "}";
}

// The lines with their modes, each link's token checked and left out.
std::vector<Line> LinesOf(const TSimpleHtml& html) {
    std::vector<Line> lines;
    for (std::size_t i = 0; i < html.Count(); ++i)
        lines.push_back({test::WithoutCheckedTokens(html.Line(i)), html.ModeOf(i)});
    return lines;
}

constexpr auto kBoth = TSimpleHtmlMode::Both;
constexpr auto kHtml = TSimpleHtmlMode::HtmlOnly;
constexpr auto kText = TSimpleHtmlMode::TextOnly;

// A file name as the links carry it: the suffix's parentheses are not URL characters.
std::string InLink(std::string name) {
    std::string out;
    for (const char c : name) {
        if (c == '(')
            out += "%28";
        else if (c == ')')
            out += "%29";
        else
            out.push_back(c);
    }
    return out;
}

const std::string kReportLinkStart = "http://LocalHost:6173/GetReport?UserId=SingleUser&File=";
const std::string kBackupLinkStart = "http://LocalHost:6173/GetBackup?UserId=SingleUser&File=";
const std::string kBounceAddress(kBounceExplanationAddress);

class SecurityReport : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(ReportsFolder());
        fs::remove_all(BackupsFolder());
        if (const char* tz = std::getenv("TZ")) savedZone_ = tz;
        // The report shows local time: one fixed zone, one hour west of the sender below.
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override {
        if (savedZone_)
            ::setenv("TZ", savedZone_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> savedZone_;
};

// --- backup -------------------------------------------------------------------------

TEST_F(SecurityReport, BackupHoldsTheLinesAsReceivedUnderAFreshName) {
    struct Case {
        const char* name;
        Lines lines;
    };
    const Case cases[] = {
        {"message", SplitLines(kPlainMessage)},
        {"blank lines and trailing blanks kept", {"Subject: x ", "", "", "  body  ", ""}},
        {"bytes above 127 kept", {"Subject: caf\xe9", "", "\xff\xfe"}},
        {"nothing", {}},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = SaveBackup(c.lines);
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(Backup\([A-Za-z0-9]{5}\)\.eml)"))) << name;
        EXPECT_EQ(test::ReadFile(BackupPath(name)), CrLfJoined(c.lines));
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// The screening reads the received lines back from the backup (held open, as the backup
// may be deleted meanwhile) instead of keeping a second copy: every line must come back
// as it was, also where a line break falls between two reads.
TEST_F(SecurityReport, BackupIsReadBackAsTheLinesItWasGiven) {
    constexpr std::size_t kRead = 256 * 1024;  // what ReadBackupLines reads at a time
    struct Case {
        const char* name;
        Lines lines;
    };
    const Case cases[] = {
        {"message", SplitLines(kPlainMessage)},
        {"nothing", {}},
        {"one empty line", {""}},
        {"lone CR, lone LF and NUL inside lines",
         {"Subject: a\rb", "", "x\ny", std::string("n\0ul", 4), "\r", "\n", "\n\r"}},
        {"CR at the end of a line", {"Subject: x\r", "", "body\r", "\r\r", "last"}},
        {"received property line", {"X-SMTP: ContentId=17", "Subject: x", "", "body"}},
        {"CR LF split between two reads", {std::string(kRead - 1, 'a'), "next"}},
        {"CR LF at the end of a read", {std::string(kRead - 2, 'b'), "next"}},
        {"CR of the line and CR LF split", {std::string(kRead - 2, 'c') + "\r", "next"}},
        {"lines longer than a read",
         {std::string(3 * kRead + 5, 'd'), std::string(kRead, 'e') + "\r", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = SaveBackup(c.lines);
        ASSERT_FALSE(name.empty());
        const int fd = ::open(BackupPath(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fs::remove(BackupPath(name));
        Lines read;
        EXPECT_TRUE(ReadBackupLines(fd, c.lines.size(), read));
        EXPECT_TRUE(read == c.lines);
        // A file that does not hold the lines expected is no read-back.
        EXPECT_FALSE(ReadBackupLines(fd, c.lines.size() + 1, read));
        ::close(fd);
    }
}

// A received first line that the message file format would read as stored properties
// must not pick the information record (or any property) of the message loaded back.
TEST_F(SecurityReport, ReceivedPropertyLineCannotChooseTheLoadedMessagesRecord) {
    const Lines received{"X-SMTP: ContentId=17,FailureNotice=yes", "Subject: hostile", "", "body"};
    const std::string name = SaveBackup(received);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(test::ReadFile(BackupPath(name)), "X-SMTP: \r\n" + CrLfJoined(received));

    {
        TEmailMsg loaded;
        loaded.SetSaveOnDestroy(false);
        loaded.SetEnsureTextBodyFlag(false);
        ASSERT_TRUE(loaded.ReadFromFile(BackupPath(name)));
        EXPECT_NE(loaded.ContentId(), 17);
        EXPECT_TRUE(loaded.Property("FailureNotice").empty());
        Lines lines;
        ASSERT_TRUE(loaded.SaveToLines(lines, true));
        EXPECT_EQ(lines, received);
    }
    // A message file with a failure notice deletes itself on release; this one stays.
    EXPECT_TRUE(fs::exists(BackupPath(name)));
}

// --- finishing a message without notice ---------------------------------------------

TEST_F(SecurityReport, OnlyAnUnchangedMessageLosesItsBackup) {
    Screened s(kPlainMessage);
    ASSERT_TRUE(fs::exists(s.BackupPath()));
    s.ctx.notice.AddLine("left over");

    FinishScreening(s.ctx);

    EXPECT_FALSE(fs::exists(s.BackupPath()));
    EXPECT_TRUE(s.ctx.notice.Empty());
    EXPECT_FALSE(s.ctx.noticeFlag);
    EXPECT_FALSE(s.ctx.modifiedFlag);
    EXPECT_TRUE(FilesIn(ReportsFolder()).empty());
    Lines written;
    ASSERT_TRUE(s.Message().SaveToLines(written, true));
    EXPECT_EQ(written, s.Original());

    // Modified by an earlier stage without a notice: the backup stays.
    Screened modified(kPlainMessage);
    modified.ctx.modifiedFlag = true;
    FinishScreening(modified.ctx);
    EXPECT_TRUE(fs::exists(modified.BackupPath()));
    EXPECT_FALSE(modified.ctx.noticeFlag);
    EXPECT_TRUE(FilesIn(ReportsFolder()).empty());
}

TEST_F(SecurityReport, BounceWithNothingToReportGetsTheSmallNoticeOnly) {
    Screened s(
        MessageWith("From: MAILER-DAEMON@example.com\n"
                    "Subject: Undeliverable\n"
                    "Content-Type: multipart/report; report-type=delivery-status; "
                    "boundary=\"b1\"\n",
                    "--b1\n"
                    "Content-Type: text/plain\n"
                    "\n"
                    "Your message could not be delivered.\n"
                    "--b1--\n"));

    FinishScreening(s.ctx);

    // Changed by its notice: the backup is the only copy of what came.
    EXPECT_TRUE(fs::exists(s.BackupPath()));
    EXPECT_TRUE(s.ctx.noticeFlag);
    EXPECT_TRUE(s.ctx.modifiedFlag);
    EXPECT_TRUE(FilesIn(ReportsFolder()).empty());
    const std::vector<Line> expected{
        {"<br><Table border=\"1\"><tr align=\"Center\"><td><font size=-1>Gatemoor</font></td></tr>"
         "<tr><td><tr><td>Didn't send this e-mail? Click <a href=\"" +
             kBounceAddress + "\">Here</a> for an explanation.",
         kHtml},
        {"<br></td></tr></Table>", kHtml},
        {"<br>", kBoth},
    };
    EXPECT_EQ(LinesOf(s.ctx.notice), expected);
}

// Only the exact type counts as a bounce.
TEST_F(SecurityReport, OnlyTheExactReportTypeIsABounce) {
    struct Case {
        const char* contentType;
        bool bounce;
    };
    const Case cases[] = {
        {"multipart/report; boundary=\"b\"", true},   {"multipart/report", true},
        {"multipart/mixed; boundary=\"b\"", false},   {"text/plain", false},
        {"multipart/reports; boundary=\"b\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        Screened s(MessageWith("Subject: x\nContent-Type: " + std::string(c.contentType) + "\n"),
                   false);
        EXPECT_EQ(IsBounce(s.Message()), c.bounce);
        FinishScreening(s.ctx);
        EXPECT_EQ(s.ctx.noticeFlag, c.bounce);
        EXPECT_EQ(s.ctx.notice.Empty(), !c.bounce);
    }
}

// --- danger level and points lines ---------------------------------------------------

TEST(DangerLevel, LineIsColouredByLevel) {
    struct Case {
        int level;
        const char* open;
        const char* close;
    };
    const Case cases[] = {
        {0, "<font color=green>", "</font>"},
        {1, "<font color=orange>", "</font>"},
        {9, "<font color=orange>", "</font>"},
        {10, "<font color=orange><b>", "</b></font>"},
        {19, "<font color=orange><b>", "</b></font>"},
        {20, "<font color=red><b>", "</b></font>"},
        {100, "<font color=red><b>", "</b></font>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(DangerLevelLine(c.level),
                  std::string(c.open) +
                      "  The danger level associated with the original e-mail as a whole is " +
                      std::to_string(c.level) + "%." + c.close);
    }
}

TEST_F(SecurityReport, ReasonsFollowTheLevelInDescendingOrderOfTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> earlierLines;  // what other stages wrote first
        std::vector<Line> expected;
    };
    const std::string level80 =
        "<font color=red><b>  The danger level associated with the original e-mail as a whole is "
        "80%.</b></font>";
    const Case cases[] = {
        {"empty section",
         {},
         {{level80, kBoth},
          {"<br>40 danger points added due to HTML script.", kBoth},
          {"<br>40 danger points added due to Attachment.", kBoth}}},
        {"after other findings",
         {"Found one.", "Found two."},
         {{"<br>" + level80, kBoth},
          {"<br>40 danger points added due to HTML script.", kBoth},
          {"<br>40 danger points added due to Attachment.", kBoth},
          {"<br>Found one.", kBoth},
          {"<br>Found two.", kBoth}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screened s(kPlainMessage);
        for (const auto& line : c.earlierLines)
            s.ctx.GeneralInfo().AddLine(line);
        s.ctx.AddDangerReason("Attachment", 40);
        s.ctx.AddDangerReason("HTML script", 40);
        s.ctx.SetBothFlags();

        FinishScreening(s.ctx);

        EXPECT_EQ(LinesOf(s.ctx.GeneralInfo()), c.expected);
    }
}

TEST_F(SecurityReport, LevelIsTheClampedSumOfTheReasons) {
    struct Case {
        const char* name;
        std::vector<TDangerReason> reasons;
        int level;
    };
    const Case cases[] = {
        {"none", {}, 0},
        {"negative alone", {{"Signed", -20}}, 0},
        {"over a hundred", {{"A", 60}, {"B", 70}}, 100},
        {"mixed", {{"A", 15}, {"B", -5}}, 10},
        {"no points, no reason", {{"Nothing", 0}, {"A", 30}}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screened s(kPlainMessage);
        for (const auto& reason : c.reasons)
            s.ctx.AddDangerReason(reason.text, reason.points);
        const auto kept = static_cast<std::size_t>(std::count_if(
            c.reasons.begin(), c.reasons.end(), [](const TDangerReason& r) { return r.points != 0; }));
        EXPECT_EQ(s.ctx.record.DangerReasons().size(), kept);
        EXPECT_EQ(s.ctx.TotalDangerPoints(), c.level);
        s.ctx.SetBothFlags();
        FinishScreening(s.ctx);
        ASSERT_GE(s.ctx.GeneralInfo().Count(), 1u + kept);
        EXPECT_EQ(s.ctx.GeneralInfo().Line(0), DangerLevelLine(c.level));
        EXPECT_NE(s.Report().find(DangerLevelLine(c.level)), std::string::npos);
    }
}

// --- notice, backup information and links --------------------------------------------

TEST_F(SecurityReport, NoticedMessageKeepsItsBackupAndLinksReportAndBackup) {
    Screened s(kPlainMessage);
    s.ctx.SetBothFlags();

    FinishScreening(s.ctx);

    EXPECT_TRUE(fs::exists(s.BackupPath()));
    EXPECT_EQ(test::ReadFile(s.BackupPath()), CrLfJoined(s.Original()));
    ASSERT_FALSE(s.ctx.record.ReportFile().empty());
    EXPECT_TRUE(fs::exists(s.ReportPath()));

    const std::string backupLink = kBackupLinkStart + InLink(s.BackupFile());
    const std::vector<Line> backupInfo{
        {"<br>A backup of the original unmodified message can be viewed <a href=" + backupLink +
             ">here</a>.",
         kHtml},
        {"<br> <a href=" + backupLink + "&Download=1>Download it</a> as an .eml file.", kHtml},
        {"<br> A backup of the original unmodified message can be viewed here: " + backupLink,
         kText},
        {"<br>  The message is stored locally at: " + s.BackupPath(), kBoth},
    };
    EXPECT_EQ(LinesOf(s.ctx.findings.Section(TReportSection::BackupInfo)), backupInfo);

    const std::string reportLink = kReportLinkStart + InLink(s.ctx.record.ReportFile());
    const std::vector<Line> notice{
        {"<br><Table border=\"1\"><tr><td>This e-mail was modified by Gatemoor for security "
         "reasons.",
         kBoth},
        {"<br>See <a href=\"" + reportLink + "\">Report</a> for details.", kHtml},
        {"<br>See Report for details: " + reportLink, kText},
        {"<br></td></tr></Table>", kHtml},
    };
    EXPECT_EQ(LinesOf(s.ctx.notice), notice);
}

TEST_F(SecurityReport, WithoutBackupTheReportHasNoBackupInformation) {
    Screened s(kPlainMessage, false);
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);
    EXPECT_TRUE(s.ctx.findings.Section(TReportSection::BackupInfo).Empty());
    EXPECT_EQ(GetBackupUrl(s.ctx, {}), "");
    EXPECT_TRUE(fs::exists(s.ReportPath()));
}

TEST_F(SecurityReport, NoticedBounceAlsoCarriesTheExplanation) {
    Screened s(
        MessageWith("Subject: Returned mail\n"
                    "Content-Type: multipart/report; boundary=\"b1\"\n",
                    "--b1\nContent-Type: text/plain\n\nReturned.\n--b1--\n"));
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);

    EXPECT_TRUE(fs::exists(s.BackupPath()));
    const std::string reportLink = kReportLinkStart + InLink(s.ctx.record.ReportFile());
    const std::vector<Line> notice{
        {"<br><Table border=\"1\"><tr><td>This e-mail was modified by Gatemoor for security "
         "reasons.",
         kBoth},
        {"<br>See <a href=\"" + reportLink + "\">Report</a> for details.", kHtml},
        {"<br>See Report for details: " + reportLink, kText},
        {"<br> ", kText},
        {"<br>Didn't send this e-mail? Click <a href=\"" + kBounceAddress +
             "\">Here</a> for an explanation.",
         kHtml},
        {"<br>Didn't send this e-mail?", kText},
        {"<br>See " + kBounceAddress + " for an explanation.", kText},
        {"<br> ", kText},
        {"<br></td></tr></Table>", kHtml},
    };
    EXPECT_EQ(LinesOf(s.ctx.notice), notice);
}

// A message with neither a text nor an HTML body gets one for the notice to go into.
TEST_F(SecurityReport, NoticedMessageWithoutBodyGetsATextBody) {
    Screened s(
        MessageWith("Subject: Only a file\n"
                    "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                    "Content-Disposition: attachment; filename=\"a.bin\"\n"
                    "Content-Transfer-Encoding: base64\n",
                    "AAECAw==\n"));
    ASSERT_EQ(s.Message().FindBodyParts().plain, nullptr);
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);
    EXPECT_NE(s.Message().FindBodyParts().plain, nullptr);
}

// --- the report file ----------------------------------------------------------------

TEST_F(SecurityReport, ReportIsNamedFromTheStartOfTheSubject) {
    struct Case {
        const char* name;
        const char* headers;
        const char* pattern;
    };
    const Case cases[] = {
        {"first 25 characters, blanks as underscores",
         "Subject: Your order has shipped to you today\n",
         R"(Full_Report_Your_order_has_shipped_to\([A-Za-z0-9]{5}\)\.htm)"},
        {"short subject", "Subject: Hi\n", R"(Full_Report_Hi\([A-Za-z0-9]{5}\)\.htm)"},
        {"no subject", "From: a@example.com\n", R"(Full_Report_\([A-Za-z0-9]{5}\)\.htm)"},
        {"characters a file name cannot hold dropped", "Subject: a/b\\c:d*e?f\"g<h>i|j\n",
         R"(Full_Report_abcdefghij\([A-Za-z0-9]{5}\)\.htm)"},
        {"encoded subject: 25 characters in their own letters",
         "Subject: =?utf-8?B?0J/RgNC40LLQtdGC?= =?utf-8?Q?_M=C3=BCller,_=E6=97=A5=E6=9C=AC_and_more?=\n",
         "Full_Report_\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82_M\xC3\xBCller,_"
         "\xE6\x97\xA5\xE6\x9C\xAC_and_mor"
         R"(\([A-Za-z0-9]{5}\)\.htm)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screened s(MessageWith(c.headers));
        s.ctx.SetBothFlags();
        FinishScreening(s.ctx);
        const std::string& name = s.ctx.record.ReportFile();
        EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << name;
        EXPECT_TRUE(fs::exists(ReportsFolder() + "/" + name));
    }
}

TEST_F(SecurityReport, ExistingReportIsNeverRewritten) {
    Screened first(kPlainMessage);
    first.ctx.SetBothFlags();
    FinishScreening(first.ctx);
    const std::string path = first.ReportPath();
    ASSERT_TRUE(fs::exists(path));
    test::WriteFile(path, "kept as it is");

    EXPECT_FALSE(WriteReport(first.ctx));
    EXPECT_EQ(test::ReadFile(path), "kept as it is");

    // The same message screened again, its record naming the same report.
    Screened again(kPlainMessage);
    again.ctx.record.SetReportFile(first.ctx.record.ReportFile());
    again.ctx.AddDangerReason("HTML script", 40);
    again.ctx.SetBothFlags();
    FinishScreening(again.ctx);
    EXPECT_EQ(again.ReportPath(), path);
    EXPECT_EQ(test::ReadFile(path), "kept as it is");
    EXPECT_EQ(FilesIn(ReportsFolder()).size(), 1u);
}

// The template and every section, word for word.
TEST_F(SecurityReport, ReportHoldsTheTemplateWithEverySection) {
    Screened s(kPlainMessage);
    s.ctx.GeneralInfo().AddLine("Found one.");
    s.ctx.AttachmentInfo().AddLine("  No attachments found.");
    s.ctx.AttachmentInfo().AddLine("text only line", -1, true, kText);
    s.ctx.AddDangerReason("HTML script", 40);
    s.ctx.SetBothFlags();

    FinishScreening(s.ctx);

    const std::string backupLink = kBackupLinkStart + InLink(s.BackupFile());
    // The page is all ASCII with character references, declared UTF-8.
    std::string expected =
        R"html(<!doctype html public "-//w3c//dtd html 4.0 transitional//en"><html><head>   <meta http-equiv="Content-Type" content="text/html; charset=utf-8">   <meta name="GENERATOR" content="Vornsmithy">   <title>!title</title></head><body><center><img SRC="VornLogoSm.jpg"> </center><b>Information for message:</b><br><br><!MessageInfo><p><hr WIDTH="100%"><br><!GeneralInfo></p><p><hr WIDTH="100%"><!Backup></p><p><hr WIDTH="100%"><b>Full information on attatchments is as follows:</b><!attatch></p><p><hr WIDTH="100%"><br><b>Raw text of message:</b><p><pre><tt><blockquote><!RawText></blockquote></tt></pre><hr WIDTH="100%"></p></body></html>)html";
    expected = Replaced(expected, "!title", "Vornsmithy Email Report - Hello");
    expected = Replaced(expected, "VornLogoSm.jpg", "http://LocalHost:6173/Image?Name=Vorn.jpg");
    expected = Replaced(expected, "<!MessageInfo>",
                        "<br><b>Sent From:</b> Alice &lt;alice@example.com&gt;\r\n"
                        "<br><b>Sent To:</b> bob@example.com\r\n"
                        "<br><b>Carbon Copied to:</b> \r\n"
                        "<br><b>Subject:</b> Hello\r\n"
                        "<br><b>Date Sent:</b> Tue, 5 Mar 2002 09:11:12  local time zone (Tue, 5 "
                        "Mar 2002 10:11:12  sender's time zone.)\r\n");
    expected = Replaced(expected, "<!GeneralInfo>",
                        "<br>" + DangerLevelLine(40) +
                            "\r\n"
                            "<br>40 danger points added due to HTML script.\r\n"
                            "<br>Found one.\r\n");
    expected = Replaced(
        expected, "<!Backup>",
        "<br>A backup of the original unmodified message can be viewed <a href=" + backupLink +
            ">here</a>.\r\n"
            "<br> <a href=" + backupLink + "&Download=1>Download it</a> as an .eml file.\r\n"
            "<br>  The message is stored locally at: " +
            s.BackupPath() + "\r\n");
    expected = Replaced(expected, "<!attatch>", "<br>  No attachments found.\r\n");
    expected = Replaced(expected, "<!RawText>",
                        "From: Alice &lt;alice@example.com&gt;\r\n"
                        "To: bob@example.com\r\n"
                        "Subject: Hello\r\n"
                        "Date: Tue, 5 Mar 2002 10:11:12 +0100\r\n"
                        "Content-Type: text/plain\r\n"
                        "\r\n"
                        "Hi Bob\r\n");
    EXPECT_EQ(test::WithoutCheckedTokens(s.Report()), expected + "\r\n");
}

TEST_F(SecurityReport, DateSentIsShownOnlyForADateWithAKnownZone) {
    struct Case {
        const char* name;
        const char* dateHeader;  // empty: none
        const char* line;        // empty: no Date Sent line
    };
    const Case cases[] = {
        {"sender east of here", "Date: Tue, 5 Mar 2002 10:11:12 +0100\n",
         "<b>Date Sent:</b> Tue, 5 Mar 2002 09:11:12  local time zone (Tue, 5 Mar 2002 10:11:12  "
         "sender's time zone.)"},
        {"sender across midnight", "Date: Mon, 4 Mar 2002 23:30:00 -0500\n",
         "<b>Date Sent:</b> Tue, 5 Mar 2002 04:30:00  local time zone (Mon, 4 Mar 2002 23:30:00  "
         "sender's time zone.)"},
        {"same zone as here", "Date: Tue, 5 Mar 2002 10:11:12 GMT\n",
         "<b>Date Sent:</b> Tue, 5 Mar 2002 10:11:12  local time zone"},
        {"not a date", "Date: whenever it suits\n", ""},
        {"no time", "Date: Tue, 5 Mar 2002\n", ""},
        {"unknown zone", "Date: Tue, 5 Mar 2002 10:11:12 XYZ\n", ""},
        {"no Date header", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screened s(MessageWith(std::string("Subject: d\n") + c.dateHeader));
        s.ctx.SetBothFlags();
        FinishScreening(s.ctx);
        const std::string report = s.Report();
        if (*c.line == '\0') {
            EXPECT_EQ(report.find("Date Sent"), std::string::npos);
        } else {
            EXPECT_NE(report.find(std::string("<br>") + c.line + "\r\n"), std::string::npos);
        }
    }
}

// Nothing that came with the message reaches the page as markup.
TEST_F(SecurityReport, HostileHeadersAppearEscaped) {
    Screened s(
        MessageWith("From: \"<script>alert('x')</script>\" <evil@example.com>\n"
                    "To: <b onmouseover=\"steal()\">you</b>\n"
                    "CC: caf\xe9 & \xff <c@example.com>\n"
                    "Subject: <script>alert(\"pwned\")</script> \xe9t\xe9  <!RawText>\n",
                    "<script>document.write(1)</script>\n"));
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);
    const std::string report = s.Report();

    for (const char* expected : {
             "<title>Vornsmithy Email Report - &lt;script&gt;alert(&quot;pwned&quot;)&lt;/"
             "script&gt; &#233;t&#233; &nbsp;&lt;!RawText&gt;</title>",
             "<b>Sent From:</b> &quot;&lt;script&gt;alert('x')&lt;/script&gt;&quot; "
             "&lt;evil@example.com&gt;",
             "<b>Sent To:</b> &lt;b onmouseover=&quot;steal()&quot;&gt;you&lt;/b&gt;",
             "<b>Carbon Copied to:</b> caf&#233; &amp; &#255; &lt;c@example.com&gt;",
             "<b>Subject:</b> &lt;script&gt;alert(&quot;pwned&quot;)&lt;/script&gt; "
             "&#233;t&#233; &nbsp;&lt;!RawText&gt;",
             "&lt;script&gt;document.write(1)&lt;/script&gt;\r\n",
         }) {
        SCOPED_TRACE(expected);
        EXPECT_NE(report.find(expected), std::string::npos);
    }
    EXPECT_EQ(report.find("<script"), std::string::npos);
    EXPECT_EQ(report.find("onmouseover=\""), std::string::npos);
    for (const char c : report)
        EXPECT_LT(static_cast<unsigned char>(c), 128u);
    // The raw text went in once, where the template has it.
    EXPECT_EQ(report.find("&lt;script&gt;document.write"),
              report.rfind("&lt;script&gt;document.write"));
}

// Encoded words show in their own characters, whatever their charset; a byte that no
// charset declares stays the Latin-1 character of its code.
TEST_F(SecurityReport, HeadersShowInTheirOwnCharacters) {
    Screened s(MessageWith(
        "From: =?utf-8?Q?Ren=C3=A9_M=C3=BCller?= <rene@example.com>\n"
        "To: =?iso-8859-1?Q?J=F6rg?= <j@example.com>, =?koi8-r?B?8NLJ18XU?= <p@example.com>\n"
        "CC: caf\xe9 <c@example.com>\n"
        "Subject: =?utf-8?B?5pel5pys6Kqe?= <b>\n"));
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);
    const std::string report = s.Report();
    for (const char* expected : {
             "<title>Vornsmithy Email Report - &#26085;&#26412;&#35486; &lt;b&gt;</title>",
             "<b>Sent From:</b> Ren&#233; M&#252;ller &lt;rene@example.com&gt;\r\n",
             "<b>Sent To:</b> J&#246;rg &lt;j@example.com&gt;, "
             "&#1055;&#1088;&#1080;&#1074;&#1077;&#1090; &lt;p@example.com&gt;\r\n",
             "<b>Carbon Copied to:</b> caf&#233; &lt;c@example.com&gt;\r\n",
             "<b>Subject:</b> &#26085;&#26412;&#35486; &lt;b&gt;\r\n",
             "charset=utf-8",
         }) {
        SCOPED_TRACE(expected);
        EXPECT_NE(report.find(expected), std::string::npos);
    }
    // Not the bytes of the UTF-8 form one by one.
    EXPECT_EQ(report.find("&#195;"), std::string::npos);
    for (const char c : report)
        EXPECT_LT(static_cast<unsigned char>(c), 128u);
}

TEST_F(SecurityReport, RawTextComesFromTheBackupElseFromTheMessage) {
    Screened s(kPlainMessage);
    (void)s.Message().Header().SetField("Subject", "Changed by screening");
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);
    const std::string fromBackup = s.Report();
    EXPECT_NE(fromBackup.find("<blockquote>From: Alice"), std::string::npos);
    EXPECT_NE(fromBackup.find("\r\nSubject: Hello\r\n"), std::string::npos);
    EXPECT_EQ(fromBackup.find("\r\nSubject: Changed by screening\r\n"), std::string::npos);

    Screened lost(kPlainMessage);
    (void)lost.Message().Header().SetField("Subject", "Changed by screening");
    fs::remove(lost.BackupPath());
    lost.ctx.SetBothFlags();
    FinishScreening(lost.ctx);
    EXPECT_NE(lost.Report().find("\r\nSubject: Changed by screening\r\n"), std::string::npos);
}

// The screening holds a small message's received lines instead of writing its backup
// first; the report reads them as it would read the backup file, whatever they hold.
TEST_F(SecurityReport, RawTextFromTheReceivedLinesIsTheBackupsRawText) {
    const auto rawText = [](const std::string& report) {
        const std::size_t start = report.find("<blockquote>");
        const std::size_t end = report.find("</blockquote>");
        EXPECT_NE(end, std::string::npos);
        return start == std::string::npos || end == std::string::npos ? std::string()
                                                                      : report.substr(start, end - start);
    };
    const std::string cases[] = {
        std::string(kPlainMessage),
        "X-SMTP: ContentId=17,FailureNotice=1\nSubject: property line\n\nbody\n",
        "Subject: breaks\r\n\nlone\rCR, CR at the end\r\nand a NUL " + std::string(1, '\0') + "\n",
        MessageWith("Subject: with file\nContent-Type: multipart/mixed; boundary=\"b1\"\n",
                    "--b1\nContent-Type: text/plain\n\nSee the file.\n--b1\n"
                    "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                    "Content-Transfer-Encoding: base64\n\nQUJD\n--b1--\n"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Screened fromFile(text);
        Screened fromMemory(text, false);
        for (Screened* s : {&fromFile, &fromMemory}) (void)s->Message().Header().SetField("Subject", "Changed");
        ASSERT_TRUE(WriteReport(fromFile.ctx));
        const std::string received = BackupText(fromMemory.Original());
        ASSERT_TRUE(WriteReport(fromMemory.ctx, nullptr, &received));
        const std::string expected = rawText(fromFile.Report());
        EXPECT_EQ(expected.find("Subject: Changed"), std::string::npos) << "the message as received";
        EXPECT_EQ(rawText(fromMemory.Report()), expected);
    }
}

// A streamed message's raw text is taken from the screening's own message before any
// stage changes it: for every corpus message it is what reading the backup gives.
TEST_F(SecurityReport, ReceivedShortFormIsTheBackupsRawText) {
    GATEMOOR_REQUIRE_CORPUS();
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(test::CorpusFolder(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && it->path().extension() == ".eml") files.push_back(it->path().string());
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // The lines as the screening gets them: split at every CR and LF.
        TEmailMsg read;
        read.SetSaveOnDestroy(false);
        ASSERT_TRUE(read.ReadFromFile(file));
        const Lines received = read.RawLines();
        TEmailMsg model;
        model.SetSaveOnDestroy(false);
        model.SetEnsureTextBodyFlag(false);
        Lines lines = received;
        (void)model.SetRawMail(lines);
        const std::optional<Lines> shortForm = ReceivedShortForm(model, std::string::npos);
        ASSERT_TRUE(shortForm.has_value());

        const std::optional<Lines> backupShortForm = test::BackupShortForm(received);
        ASSERT_TRUE(backupShortForm.has_value());
        const Lines& expected = *backupShortForm;
        if (*shortForm != expected) {
            std::size_t at = 0;
            while (at < shortForm->size() && at < expected.size() && (*shortForm)[at] == expected[at]) ++at;
            ADD_FAILURE() << "the short forms differ from line " << at << ": \""
                          << (at < shortForm->size() ? (*shortForm)[at] : "(end)") << "\" where the backup's has \""
                          << (at < expected.size() ? expected[at] : "(end)") << "\"";
        }
    }
    // Bodies the short form keeps above the limit: none, the backup is read instead.
    TEmailMsg large;
    large.SetSaveOnDestroy(false);
    Lines lines = SplitLines(MessageWith("Subject: long\n", std::string(100, 'x') + "\n"));
    (void)large.SetRawMail(lines);
    EXPECT_FALSE(ReceivedShortForm(large, 50).has_value());
    EXPECT_TRUE(ReceivedShortForm(large, 200).has_value());
}

TEST_F(SecurityReport, RawTextLeavesAttachmentBodiesOut) {
    Screened s(
        MessageWith("Subject: with file\n"
                    "Content-Type: multipart/mixed; boundary=\"b1\"\n",
                    "--b1\n"
                    "Content-Type: text/plain\n"
                    "\n"
                    "See the file.\n"
                    "--b1\n"
                    "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                    "Content-Disposition: attachment; filename=\"a.bin\"\n"
                    "Content-Transfer-Encoding: base64\n"
                    "\n"
                    "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n"
                    "--b1--\n"));
    s.ctx.SetBothFlags();
    FinishScreening(s.ctx);
    const std::string report = s.Report();
    EXPECT_NE(report.find("See the file."), std::string::npos);
    EXPECT_NE(report.find("[[[ Snip --- Encoded attachment --- Snip ]]]"), std::string::npos);
    EXPECT_EQ(report.find("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="), std::string::npos);
    // The backup itself keeps the attachment.
    EXPECT_NE(test::ReadFile(s.BackupPath()).find("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="),
              std::string::npos);
}

// A report that cannot be written costs the report only: the notice is built all the
// same, so the screened message still goes out with it.
TEST_F(SecurityReport, UnwritableReportLeavesTheNoticeInPlace) {
    Screened s(kPlainMessage);
    s.ctx.record.SetReportFile("no such folder/report.htm");
    s.ctx.SetBothFlags();

    EXPECT_NO_THROW(FinishScreening(s.ctx));

    EXPECT_FALSE(fs::exists(s.ReportPath()));
    ASSERT_FALSE(s.ctx.notice.Empty());
    EXPECT_NE(s.ctx.notice.Line(0).find("This e-mail was modified by Gatemoor"), std::string::npos);
    // ... and says what failed, for the caller to tell the user.
    EXPECT_EQ(s.ctx.reportFailure,
              "cannot write " + s.ReportPath() + ": No such file or directory");
    std::string failure;
    EXPECT_FALSE(WriteReport(s.ctx, &failure));
    EXPECT_EQ(failure, s.ctx.reportFailure);
    EXPECT_TRUE(fs::exists(s.BackupPath()));

    // A report that exists already is no failure: it is never rewritten.
    Screened again(kPlainMessage);
    again.ctx.SetBothFlags();
    FinishScreening(again.ctx);
    ASSERT_TRUE(fs::exists(again.ReportPath()));
    failure.clear();
    EXPECT_FALSE(WriteReport(again.ctx, &failure));
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace gatemoor
