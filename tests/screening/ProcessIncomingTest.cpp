// The pipeline end to end on literal messages: what the mail program receives, and the
// files the screening leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/SettingsCatalogue.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailMsg.h"
#include "platform/ProgramFolder.h"
#include "platform/SettingsStore.h"
#include "screening/BackupShortForm.h"
#include "screening/FileExtensions.h"
#include "screening/ProcessIncoming.h"
#include "screening/ReceivedMessage.h"
#include "screening/SecurityReport.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilHtml.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The regular files below `folder`, with their contents.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = test::ReadFile(entry.path().string());
    return files;
}

// A message whose lines with their line breaks take more than `bytes`.
std::string MessageAbove(std::size_t bytes, const std::string& head) {
    std::string text = head + "\r\n";
    while (text.size() <= bytes) text += std::string(76, 'A' + text.size() % 26) + "\r\n";
    return text;
}

int FileCount(const std::string& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return 0;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}

class ProcessIncoming : public ::testing::Test {
protected:
    void SetUp() override {
        extensions_.LoadDefaults();
        std::error_code error;
        fs::remove_all(BackupsFolder(), error);
        fs::remove_all(PartialsFolder(), error);
        fs::remove_all(ReportsFolder(), error);
    }
    void TearDown() override { platform::ClearIntegerOverrides(); }

    static void Set(const SettingDef& setting, int value) {
        platform::SetIntegerOverride(std::string(setting.section), std::string(setting.name), value);
    }

    TScreeningOutcome Screen(Lines& lines) { return ProcessIncomingEmail(lines, extensions_); }

    // The screened lines parsed again, as the mail program would read them.
    static std::unique_ptr<TEmailMsg> Reparsed(Lines lines) {
        auto message = std::make_unique<TEmailMsg>();
        message->SetSaveOnDestroy(false);
        message->SetEnsureTextBodyFlag(false);
        (void)message->SetRawMail(lines);
        (void)message->Parts();
        return message;
    }

    TFileExtensionList extensions_;
};

const std::string kHeader = "From: a@example.org\r\nTo: b@example.org\r\nSubject: Hello\r\n";

TEST_F(ProcessIncoming, CleanMessageComesBackByteForByteWithoutBackup) {
    const Lines original = SplitLines(kHeader + "\r\nJust text.\r\n\r\nRegards\r\n");
    Lines lines = original;
    const TScreeningOutcome outcome = Screen(lines);
    EXPECT_EQ(lines, original);
    EXPECT_FALSE(outcome.changed);
    EXPECT_FALSE(outcome.noticed);
    EXPECT_EQ(outcome.reportPath, "");
    EXPECT_EQ(outcome.backupPath, "");
    EXPECT_EQ(FileCount(BackupsFolder()), 0);
    EXPECT_EQ(FileCount(ReportsFolder()), 0);
}

// The message works on the received lines themselves and the lines that go out unchanged
// come back from the backup (or, where the backup could not give them back apart, from a
// copy): whatever bytes a line holds, they come back as they were.
TEST_F(ProcessIncoming, UnchangedLinesComeBackAsTheyCameWhateverTheyHold) {
    struct Case {
        const char* name;
        Lines lines;
    };
    const Case cases[] = {
        {"CR at the end of lines", {"Subject: Hello\r", "", "Just text.\r", "\r"}},
        {"lone CR, lone LF and NUL", {"Subject: a\rb", "", "x\ny", std::string("n\0ul", 4), "\n"}},
        {"dot lines", {"Subject: dots", "", ".", "..", ".leading"}},
        {"received property line", {"X-SMTP: ContentId=17", "Subject: x", "", "body"}},
        {"a line holding CR LF", {"Subject: x", "", "one\r\ntwo"}},
        {"a large message",
         [] {
             Lines lines = SplitLines(kHeader + "\r\n");
             for (int i = 0; i < 50000; ++i) lines.push_back(std::string(76, 'A' + i % 26));
             return lines;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines = c.lines;
        const TScreeningOutcome outcome = Screen(lines);
        EXPECT_FALSE(outcome.changed);
        EXPECT_TRUE(outcome.failures.empty());
        EXPECT_TRUE(lines == c.lines);
        EXPECT_EQ(FileCount(BackupsFolder()), 0);
    }
}

TEST_F(ProcessIncoming, OverlongDateIsRemovedWithNinetyPoints) {
    struct Case {
        std::size_t length;
        bool removed;
    };
    for (const Case c : {Case{60, false}, Case{61, true}}) {
        SCOPED_TRACE(c.length);
        const std::string date = "Mon, 1 Jan 2001 00:00:00 +0000" + std::string(c.length - 30, ' ');
        const std::string dateValue = date.substr(0, 30) + std::string(c.length - 30, 'x');
        const Lines original = SplitLines(kHeader + "Date: " + dateValue + "\r\n\r\nbody\r\n");
        Lines lines = original;
        const TScreeningOutcome outcome = Screen(lines);
        auto message = Reparsed(lines);
        std::string kept;
        EXPECT_EQ(!message->Header().GetField("Date", kept), c.removed);
        EXPECT_EQ(outcome.noticed, c.removed);
        if (c.removed) {
            EXPECT_EQ(outcome.dangerLevel, 90);
            EXPECT_TRUE(fs::exists(outcome.reportPath)) << outcome.reportPath;
            EXPECT_TRUE(fs::exists(outcome.backupPath)) << outcome.backupPath;
            EXPECT_NE(TextOfLines(lines).find("body"), std::string::npos);
        } else {
            EXPECT_EQ(lines, original);
        }
    }
}

TEST_F(ProcessIncoming, AttachmentOnlyMessageGetsATextBodyAndAShortSubject) {
    const std::string subject(51, 's');
    Lines lines = SplitLines(
        "From: a@example.org\r\nSubject: " + subject +
        "\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
        "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n");
    const TScreeningOutcome outcome = Screen(lines);
    EXPECT_TRUE(outcome.noticed);
    auto message = Reparsed(lines);
    std::string shortened;
    ASSERT_TRUE(message->Header().GetField("Subject", shortened));
    EXPECT_EQ(shortened, std::string(50, 's'));
    EXPECT_NE(message->FindBodyParts().plain, nullptr);
}

TEST_F(ProcessIncoming, PartialMessageIsWithheldUntilJoined) {
    const auto fragment = [](int number, const std::string& body) {
        return SplitLines(
            "From: a@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
            "Content-Type: message/partial; number=" + std::to_string(number) +
            "; total=2; id=\"abc\"\r\n\r\n" + body);
    };
    Lines first = fragment(1, "Subject: whole\r\nContent-Type: text/plain\r\n\r\nfirst half\r\n");
    TScreeningOutcome outcome = Screen(first);
    EXPECT_TRUE(outcome.withheld);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(fs::exists(PartialsFolder() + "/abc(0001)of(0002).eml"));

    const int backupsBefore = FileCount(BackupsFolder());
    Lines second = fragment(2, "second half\r\n");
    outcome = Screen(second);
    EXPECT_TRUE(outcome.withheld);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(FileCount(PartialsFolder()), 0);
    ASSERT_FALSE(outcome.joinedPath.empty());
    const std::string joined = test::ReadFile(outcome.joinedPath);
    EXPECT_NE(joined.find("Subject: whole"), std::string::npos);
    EXPECT_NE(joined.find("first half\r\nsecond half"), std::string::npos) << joined;
    EXPECT_GT(FileCount(BackupsFolder()), backupsBefore);
}

TEST_F(ProcessIncoming, ScriptFollowsTheWebContentChoice) {
    const Lines original = SplitLines(kHeader +
                                      "MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
                                      "<html><body><script>go()</script>hi</body></html>\r\n");
    Set(settings::kWebContent, 2);
    Set(settings::kPictures, 1);
    Lines ignored = original;
    EXPECT_FALSE(Screen(ignored).changed);
    EXPECT_EQ(ignored, original);

    Set(settings::kWebContent, 1);
    Lines converted = original;
    const TScreeningOutcome outcome = Screen(converted);
    EXPECT_TRUE(outcome.noticed);
    EXPECT_EQ(TextOfLines(converted).find("<script>"), std::string::npos);
    EXPECT_TRUE(Reparsed(converted)->Header().IsPlainText());
}

// "text/plain" in a parameter of a multipart's type does not make its HTML plain text.
TEST_F(ProcessIncoming, HtmlUnderAHeaderThatNamesTextPlainIsScreened) {
    Lines lines = SplitLines(kHeader +
                             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"; note=\"text/plain\"\r\n\r\n"
                             "--b\r\nContent-Type: text/html\r\n\r\n"
                             "<p>hi</p><script>go()</script><img src=\"http://tracker.example/o.gif\">\r\n--b--\r\n");
    Set(settings::kWebContent, 2);
    Set(settings::kPictures, 0);
    const TScreeningOutcome outcome = Screen(lines);
    EXPECT_TRUE(outcome.changed);
    EXPECT_EQ(TextOfLines(lines).find("tracker.example"), std::string::npos);
}

TEST_F(ProcessIncoming, InformationRecordDescribesTheScreening) {
    Lines lines = SplitLines(kHeader + "Date: " + std::string(70, 'd') + "\r\n\r\nbody\r\n");
    const TScreeningOutcome outcome = Screen(lines);
    ASSERT_FALSE(outcome.backupPath.empty());
    const std::string backup = fs::path(outcome.backupPath).filename().string();
    const std::string report = fs::path(outcome.reportPath).filename().string();
    int describing = 0;
    for (const auto& entry : fs::directory_iterator(EmailInfoFolder())) {
        const std::string text = test::ReadFile(entry.path().string());
        if (text.find("BackupFile=" + backup) != std::string::npos) {
            ++describing;
            EXPECT_NE(text.find("ReportFile=" + report), std::string::npos) << text;
            EXPECT_NE(text.find("Date tag too long"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(describing, 1);
}

// A message changed without a notice (pictures deferred, a bounce's small notice) keeps
// its backup like a noticed one: it is the only copy of the bytes as they came.
TEST_F(ProcessIncoming, EveryChangedMessageKeepsItsBackup) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"remote picture deferred",
         kHeader + "MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
                   "<html><body><img src=\"http://tracker.example.com/p.gif\">hi</body></html>\r\n"},
        {"bounce",
         kHeader + "MIME-Version: 1.0\r\nContent-Type: multipart/report; boundary=\"r\"\r\n\r\n"
                   "--r\r\nContent-Type: text/html\r\n\r\n<html><body>Not delivered.</body></html>\r\n"
                   "--r--\r\n"},
    };
    Set(settings::kPictures, 2);
    Set(settings::kWebContent, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lines original = SplitLines(c.text);
        Lines lines = original;
        const TScreeningOutcome outcome = Screen(lines);
        EXPECT_TRUE(outcome.changed);
        EXPECT_EQ(outcome.reportPath, "");
        EXPECT_NE(lines, original);
        ASSERT_FALSE(outcome.backupPath.empty());
        EXPECT_EQ(test::ReadFile(outcome.backupPath), TextOfLines(original));
        EXPECT_TRUE(outcome.failures.empty());
    }
}

// Only what the screening keeps is written, whether the message was held in memory or,
// above kMaxHeldMessageBytes, streamed to its backup first: one that goes out unchanged
// leaves no file at all (no backup and no information record, though it has a danger
// level), a changed one its backup, the received bytes exactly, its report and its record.
TEST_F(ProcessIncoming, OnlyAChangedMessageLeavesFiles) {
    const std::string longDate = kHeader + "Date: " + std::string(70, 'd') + "\r\n";
    struct Case {
        const char* name;
        std::string text;
        bool changed;
        bool danger;  // the screening found something
    };
    const Case cases[] = {
        {"unchanged with a danger level", test::InvoiceMessage("Invoice"), false, true},
        {"unchanged, streamed", MessageAbove(kMaxHeldMessageBytes, kHeader), false, false},
        {"changed", longDate + "\r\nbody\r\n", true, true},
        {"changed, streamed", MessageAbove(kMaxHeldMessageBytes, longDate), true, true},
    };
    Set(settings::kAttachmentBlocking, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder home;
        const std::string before = platform::ProgramFolder();
        platform::OverrideProgramFolder(home.Path());
        const Lines original = SplitLines(c.text);
        Lines lines = original;
        const TScreeningOutcome outcome = Screen(lines);
        platform::OverrideProgramFolder(before);

        EXPECT_EQ(outcome.changed, c.changed);
        EXPECT_TRUE(outcome.failures.empty());
        EXPECT_EQ(outcome.dangerLevel > 0, c.danger);
        const auto files = FilesBelow(home.Path());
        if (!c.changed) {
            EXPECT_TRUE(lines == original);
            EXPECT_EQ(outcome.backupPath, "");
            for (const auto& [path, bytes] : files) ADD_FAILURE() << "left behind: " << path;
            continue;
        }
        ASSERT_FALSE(outcome.backupPath.empty());
        const std::string backup = fs::relative(outcome.backupPath, home.Path()).string();
        ASSERT_TRUE(files.contains(backup));
        EXPECT_TRUE(files.at(backup) == TextOfLines(original));
        std::vector<std::string> kinds;
        for (const auto& [path, bytes] : files) kinds.push_back(fs::path(path).parent_path().filename().string());
        EXPECT_EQ(kinds, (std::vector<std::string>{"EmailInfo", "Backups", "Reports"}));
    }
}

// A streamed message that the screening changes goes out of its model in pieces, the
// attachment's lines as they came; its report shows the message as received without the
// attachment's body, whether taken from the model before the stages (lines that the
// backup gives back as they are) or read from the backup (a line with a lone CR, which
// reading the backup splits).
TEST_F(ProcessIncoming, StreamedChangedMessageGoesOutInPiecesAndItsReportShowsItAsReceived) {
    const std::string head = kHeader + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n";
    const std::string attachment =
        "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n";
    for (const char* const text : {"See <b>the</b> file.", "See~the file."}) {
        SCOPED_TRACE(text);
        const test::TempFolder home;
        const std::string before = platform::ProgramFolder();
        platform::OverrideProgramFolder(home.Path());
        const std::string message =
            MessageAbove(kMaxHeldMessageBytes,
                         head + "\r\n--b\r\nContent-Type: text/html\r\n\r\n<html><body>" + text +
                             "<script>alert(1)</script></body></html>\r\n" + attachment) +
            "--b--\r\n";
        Lines original = SplitLines(message);
        for (std::string& line : original) std::replace(line.begin(), line.end(), '~', '\r');
        Lines lines = original;
        TLinePieces screened;
        const TScreeningOutcome outcome = ProcessIncomingEmail(lines, extensions_, &screened);
        platform::OverrideProgramFolder(before);

        ASSERT_TRUE(outcome.changed);
        EXPECT_TRUE(lines.empty());
        EXPECT_GT(screened.Pieces().size(), 1U);
        const Lines delivered = screened.Joined();
        const auto body = std::find(original.begin(), original.end(), "Content-Transfer-Encoding: base64") + 1;
        const auto out = std::search(delivered.begin(), delivered.end(), body, original.end());
        EXPECT_NE(out, delivered.end()) << "the attachment's lines and the closing delimiter as they came";

        std::optional<Lines> shortForm = test::BackupShortForm(original);
        ASSERT_TRUE(shortForm.has_value());
        EscapeHtmlLines(*shortForm);
        ASSERT_FALSE(outcome.reportPath.empty());
        const std::string report = test::ReadFile(outcome.reportPath);
        EXPECT_NE(report.find(TextOfLines(*shortForm)), std::string::npos);
        EXPECT_NE(report.find("[[[ Snip --- Encoded attachment --- Snip ]]]"), std::string::npos);
        EXPECT_EQ(report.find(original[original.size() - 2]), std::string::npos) << "an attachment line";
    }
}

// A message read whole is screened from its bytes as it would be from their lines: the
// same outcome, the same lines for the mail program, the same backup and the same raw
// text in the report; one that goes out unchanged leaves `lines` empty (its bytes go
// out), whatever its size and its line breaks.
TEST_F(ProcessIncoming, AMessageHeldAsBytesIsScreenedAsItsLines) {
    const std::string html = kHeader + "MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
                                       "<html><body>Hi<script>alert(1)</script></body></html>\r\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"clean", kHeader + "\r\nJust text.\r\n"},
        {"clean, bare line feeds and CRs", "From: a@example.org\nSubject: Hi\n\nOne\rTwo\r\r\nThree"},
        {"empty", ""},
        {"changed, with report and record", kHeader + "Date: " + std::string(70, 'd') + "\r\n\r\nbody\r\n"},
        {"changed, line ends converted twice", html + "More\r\r\nText\n"},
        {"first line looks like stored properties", "X-SMTP: 1\r\n" + html},
        {"withheld fragment",
         kHeader + "MIME-Version: 1.0\r\nContent-Type: message/partial; id=\"p1\"; number=1; total=2\r\n\r\nhalf\r\n"},
        {"above the bytes always held, changed", MessageAbove(kMaxHeldMessageBytes / 2, html)},
        {"above the held size, unchanged", MessageAbove(kMaxHeldMessageBytes, kHeader)},
        {"above the held size, changed", MessageAbove(kMaxHeldMessageBytes, html)},
    };
    struct Result {
        TScreeningOutcome outcome;
        Lines lines;
        Lines delivered;
        std::string backup;
        std::string rawText;
    };
    const auto screen = [this](const std::string& text, bool asBytes) {
        const test::TempFolder home;
        const std::string before = platform::ProgramFolder();
        platform::OverrideProgramFolder(home.Path());
        Result result;
        TLinePieces screened;
        if (!asBytes) result.lines = SplitLines(text);
        result.outcome = asBytes ? ProcessIncomingBytes(text, result.lines, extensions_, &screened)
                                 : ProcessIncomingEmail(result.lines, extensions_, &screened);
        platform::OverrideProgramFolder(before);
        result.delivered = screened.Joined();
        if (!result.outcome.backupPath.empty()) result.backup = test::ReadFile(result.outcome.backupPath);
        if (!result.outcome.reportPath.empty()) {
            const std::string report = test::ReadFile(result.outcome.reportPath);
            const std::size_t start = report.find("<blockquote>");
            result.rawText = report.substr(start, report.find("</blockquote>") - start);
        }
        return result;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result fromLines = screen(c.text, false);
        const Result fromBytes = screen(c.text, true);
        EXPECT_EQ(fromBytes.outcome.changed, fromLines.outcome.changed);
        EXPECT_EQ(fromBytes.outcome.withheld, fromLines.outcome.withheld);
        EXPECT_EQ(fromBytes.outcome.noticed, fromLines.outcome.noticed);
        EXPECT_EQ(fromBytes.outcome.dangerLevel, fromLines.outcome.dangerLevel);
        EXPECT_EQ(fromBytes.outcome.reasons, fromLines.outcome.reasons);
        EXPECT_TRUE(fromBytes.outcome.failures.empty());
        EXPECT_TRUE(fromBytes.lines.empty()) << "what goes out is in the pieces, or the bytes themselves";
        if (fromLines.outcome.changed) {
            // The report's name and the link's token are drawn afresh for each screening.
            const auto masked = [](const Lines& lines) {
                const std::regex drawn(R"(%28[A-Za-z0-9]{5}%29|Token=[0-9a-f]+)");
                std::string text;
                for (const std::string& line : lines) text += std::regex_replace(line, drawn, "*") + "\n";
                return text;
            };
            EXPECT_TRUE(masked(fromBytes.delivered) == masked(fromLines.delivered));
        } else {
            EXPECT_TRUE(fromBytes.delivered.empty());
        }
        EXPECT_EQ(fromBytes.outcome.backupPath.empty(), fromLines.outcome.backupPath.empty());
        EXPECT_TRUE(fromBytes.backup == fromLines.backup);
        EXPECT_EQ(fromBytes.outcome.reportPath.empty(), fromLines.outcome.reportPath.empty());
        EXPECT_TRUE(fromBytes.rawText == fromLines.rawText);
    }
}

// Line ends converted twice (CR CR LF): the CR before CR LF belongs to the line break,
// so the screened message keeps the received line structure, base64 lines included,
// whether the lines come split at CR LF (with the CR left on) or from a file.
TEST_F(ProcessIncoming, CrBeforeCrLfBelongsToTheLineBreak) {
    const std::string text =
        kHeader + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                  "--b\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n"
                  "--b\r\nContent-Type: application/octet-stream; name=\"run.exe\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n"
                  "--b\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\nJSVFT0YK\r\n--b--\r\n";
    Lines expected = SplitLines(text);
    const TScreeningOutcome reference = Screen(expected);
    ASSERT_TRUE(reference.changed);

    std::string doubled;
    for (const char c : text) doubled += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Lines withCr;  // as a line reader splitting at CR LF hands them over
    for (const std::string& line : SplitLines(text)) withCr.push_back(line + "\r");
    const Lines inputs[] = {SplitLines(doubled), withCr};
    for (const Lines& input : inputs) {
        Lines lines = input;
        const TScreeningOutcome outcome = Screen(lines);
        ASSERT_TRUE(outcome.changed);
        // The same message but for the report's random name in the notice.
        ASSERT_EQ(lines.size(), expected.size()) << TextOfLines(lines);
        const std::string screened = TextOfLines(lines);
        EXPECT_NE(screened.find("\r\n\r\nJVBERi0xLjQK\r\nJSVFT0YK\r\n--b--\r\n"), std::string::npos) << screened;
        EXPECT_EQ(screened.find("TVqQ"), std::string::npos);
        EXPECT_EQ(screened.find("\r\r"), std::string::npos);
        // The backup still holds what came, CRs and all.
        EXPECT_EQ(test::ReadFile(outcome.backupPath), TextOfLines(input));
    }
}

// With nowhere to write (the program folder's Users and EmailInfo are files), a message
// the screening leaves alone still goes out as it came (it needs no file, so nothing
// failed); one it would change stays on the server, since what it takes out would be
// lost without the backup. The outcome names each file it could not keep.
TEST_F(ProcessIncoming, WithoutABackupOnlyAnUnchangedMessageGoesOut) {
    const test::TempFolder broken;
    test::WriteFile(broken.File("Users"), "");
    test::WriteFile(broken.File("EmailInfo"), "");
    struct Case {
        const char* name;
        std::string text;
        bool leftOnServer;
        std::vector<std::string> failures;
    };
    const Case cases[] = {
        {"clean", kHeader + "\r\nbody\r\n", false, {}},
        {"over-long Date",
         kHeader + "Date: " + std::string(70, 'd') + "\r\n\r\nbody\r\n",
         true,
         {"backup", "report", "message"}},
        {"executable attachment", test::InvoiceMessage("Invoice"), true, {"backup", "report", "message"}},
        // Too large to hold: its backup is written first, and it fails first.
        {"clean, streamed", MessageAbove(kMaxHeldMessageBytes, kHeader), false, {"backup"}},
        {"over-long Date, streamed",
         MessageAbove(kMaxHeldMessageBytes, kHeader + "Date: " + std::string(70, 'd') + "\r\n"),
         true,
         {"backup", "report", "message"}},
    };
    const std::string home = platform::ProgramFolder();
    platform::OverrideProgramFolder(broken.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lines original = SplitLines(c.text);
        Lines lines = original;
        const TScreeningOutcome outcome = Screen(lines);
        EXPECT_EQ(outcome.leftOnServer, c.leftOnServer);
        EXPECT_EQ(lines, c.leftOnServer ? Lines{} : original);
        EXPECT_EQ(outcome.reportPath, "");
        EXPECT_EQ(outcome.backupPath, "");
        std::vector<std::string> items;
        for (const TScreeningFailure& failure : outcome.failures) items.push_back(failure.item);
        EXPECT_EQ(items, c.failures);
        for (const TScreeningFailure& failure : outcome.failures) {
            if (failure.item == "message") continue;
            EXPECT_NE(failure.detail.find(broken.Path()), std::string::npos) << failure.detail;
            EXPECT_NE(failure.detail.find("Not a directory"), std::string::npos) << failure.detail;
        }
        if (!outcome.failures.empty()) {
            EXPECT_EQ(FailureText(outcome.failures[0]).rfind("could not write the backup: ", 0), 0u);
        }
        if (c.leftOnServer) {
            EXPECT_EQ(FailureText(outcome.failures.back()),
                      "the message stays on the server: the screening changes it and no backup "
                      "of it could be kept");
        }
    }
    platform::OverrideProgramFolder(home);
}

// The files a screening needs, each in turn impossible to write (a file stands where
// their folder should be): the message never goes out as received. Without its report
// it goes out screened, with a notice that says so instead of a dead report link; without
// the picture it defers, in its safest form (the picture and the attachment removed, the
// HTML converted to text), with a notice that says why; without its backup as well it
// stays on the server.
TEST_F(ProcessIncoming, AScreeningThatCannotWriteWhatItNeedsNeverDeliversTheMessageAsReceived) {
    struct Case {
        const char* name;
        std::vector<std::string> blocked;  // below the program folder
        int attachmentBlocking;            // 3 blocks none: the safest form still does
        bool leftOnServer;
        std::string noticeSays;
        std::vector<std::string> failures;
    };
    const Case cases[] = {
        {"report",
         {"Users/SingleUser/Reports"},
         1,
         false,
         "Gatemoor could not keep the security report of this e-mail (cannot write ",
         {"report"}},
        {"picture",
         {"Images"},
         3,
         false,
         "Gatemoor could not finish screening this e-mail: The picture file ",
         {"screening"}},
        {"picture and backup",
         {"Images", "Users/SingleUser/Messages/Backups"},
         1,
         true,
         "",
         {"backup", "screening"}},
    };
    Set(settings::kPictures, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set(settings::kAttachmentBlocking, c.attachmentBlocking);
        const test::TempFolder home;
        for (const std::string& path : c.blocked) {
            fs::create_directories(fs::path(home.File(path)).parent_path());
            test::WriteFile(home.File(path), "");
        }
        const std::string before = platform::ProgramFolder();
        platform::OverrideProgramFolder(home.Path());
        const Lines original = SplitLines(test::PictureMessage("Invoice"));
        Lines lines = original;
        const TScreeningOutcome outcome = Screen(lines);
        platform::OverrideProgramFolder(before);

        std::vector<std::string> items;
        for (const TScreeningFailure& failure : outcome.failures) items.push_back(failure.item);
        EXPECT_EQ(items, c.failures);
        EXPECT_EQ(outcome.leftOnServer, c.leftOnServer);
        EXPECT_EQ(outcome.reportPath, "");
        if (c.leftOnServer) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        const std::string text = TextOfLines(lines);
        EXPECT_NE(text.find(c.noticeSays), std::string::npos) << text;
        EXPECT_NE(text.find("modified by Gatemoor"), std::string::npos);
        EXPECT_EQ(text.find("GetReport"), std::string::npos) << "no link to a report that is not there";
        EXPECT_NE(text.find("GetBackup"), std::string::npos) << text;
        EXPECT_EQ(text.find(test::kExePayload), std::string::npos);
        EXPECT_EQ(text.find("iVBORw0KGgo"), std::string::npos) << "the picture is not delivered";
        ASSERT_FALSE(outcome.backupPath.empty());
        EXPECT_EQ(test::ReadFile(outcome.backupPath), TextOfLines(original));
        if (std::string(c.name) == "picture") {
            EXPECT_EQ(text.find("text/html"), std::string::npos) << "converted to plain text";
            EXPECT_NE(text.find("So it removed dangerous attachments and every picture"), std::string::npos);
            EXPECT_EQ(FailureText(outcome.failures[0]).rfind("screening stopped: The picture file " +
                                                                  home.File("Images/"),
                                                              0),
                      0u)
                << FailureText(outcome.failures[0]);
            EXPECT_NE(outcome.failures[0].detail.find("; the message goes out in its safest form"),
                      std::string::npos);
        }
    }
}

TEST_F(ProcessIncoming, FailuresGoToTheActivityLogAtLevelTenAsErrors) {
    LogModuleStart();
    SetDetailLevel(0);  // even with the least detail
    TScreeningOutcome outcome;
    outcome.failures = {{"report", "cannot write R: No space left on device"},
                        {"screening", "boom; the message goes out as received"}};
    LogScreeningFailures(outcome);
    FlushLog();
    std::vector<TLogRec> records;
    for (const std::string& line : SplitLines(test::ReadFile(CurrentLogFilePath()))) {
        TLogRec record;
        ParseLogLine(line, record);
        if (record.Service == "Screening") records.push_back(record);
    }
    LogModuleEnd();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Text, "could not write the report: cannot write R: No space left on device");
    EXPECT_EQ(records[1].Text, "screening stopped: boom; the message goes out as received");
    for (const TLogRec& record : records) {
        EXPECT_EQ(record.Detail, 10);
        EXPECT_TRUE(record.IsError);
    }
}

}  // namespace
}  // namespace gatemoor
