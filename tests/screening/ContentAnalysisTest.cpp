// Attachments judged by their contents: archives built by make_archive_fixtures.py,
// attached to a message, analysed and blocked as the pipeline does it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/SettingsCatalogue.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "screening/ArchiveFixtures.h"
#include "screening/AttachmentAnalysis.h"
#include "screening/ContentAnalysis.h"
#include "screening/FileExtensions.h"
#include "screening/ProcessIncoming.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

struct Attached {
    std::string name;
    std::string bytes;
};

// A message with a text body and the attachments, Base64 encoded.
Lines MessageWith(const std::vector<Attached>& attachments) {
    Lines lines{"From: sender@example.com", "To: user@example.com", "Subject: Files", "MIME-Version: 1.0",
                "Content-Type: multipart/mixed; boundary=\"sep\"", "", "--sep", "Content-Type: text/plain", "",
                "Hello", ""};
    for (const Attached& attached : attachments) {
        for (const std::string& line :
             {std::string("--sep"), "Content-Type: application/octet-stream; name=\"" + attached.name + "\"",
              "Content-Disposition: attachment; filename=\"" + attached.name + "\"",
              std::string("Content-Transfer-Encoding: base64"), std::string()})
            lines.push_back(line);
        for (std::string& line : Base64EncodeLines(attached.bytes, 76))
            lines.push_back(std::move(line));
        lines.emplace_back();
    }
    lines.emplace_back("--sep--");
    return lines;
}

std::string Joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// One message analysed and blocked as the pipeline does it.
class Screened {
public:
    Screened(const std::vector<Attached>& attachments, TFileExtensionList& extensions) {
        message_.SetSaveOnDestroy(false);
        message_.SetEnsureTextBodyFlag(false);
        Lines lines = MessageWith(attachments);
        EXPECT_TRUE(message_.SetRawMail(lines));
        const TBodyParts body = message_.FindBodyParts();
        ctx.message = &message_;
        ctx.extensions = &extensions;
        ctx.textPart = body.plain;
        ctx.htmlPart = body.html;
        FCheckAttachedFiles(ctx);
    }

    // The attachments in order, as analysed.
    std::vector<TPartScreening> Found() {
        std::vector<TPartScreening> found;
        TEmailMsgPartCollection& parts = message_.Parts();
        for (int i = 0; i < parts.Count(); ++i) {
            const TEmailHeader* header = parts.Items(i)->Header();
            if (header != nullptr && header->IsAttachment()) found.push_back(ctx.findings.Of(*parts.Items(i)));
        }
        return found;
    }
    [[nodiscard]] std::string Report() const { return Joined(ctx.AttachmentInfo().Lines()); }
    // The removal notices of the blocking level in force.
    std::string Blocked() {
        (void)ApplyAttachmentBlocking(ctx);
        return Joined(ctx.GeneralInfo().Lines());
    }

    TScreeningContext ctx;

private:
    TEmailMsg message_;
};

class ContentAnalysis : public ::testing::Test {
protected:
    ContentAnalysis() { extensions_.LoadDefaults(); }
    void SetUp() override {
        for (const SettingDef* def : {&settings::kAttachmentBlocking, &settings::kLookIntoArchives,
                                      &settings::kArchiveDepth, &settings::kArchiveMembers,
                                      &settings::kArchiveMegabytes, &settings::kArchiveRatio})
            WriteSetting(*def, def->defaultValue);
    }

    TFileExtensionList extensions_;
};

constexpr std::string_view kVeryHigh = "\" from this e-mail because it's danger level was very high";
constexpr std::string_view kHigh = "\" from this e-mail because it's danger level was high";
constexpr std::string_view kNotLookedInto =
    "\" from this e-mail because it was an archive that could not be looked into completely.";

// Each fixture attached under a name, with the settings it needs: the points and risk
// the attachment gets, a line of its report section, and what "Block Suspicious" and
// "Block Dangerous" make of it.
TEST_F(ContentAnalysis, FixturesGetTheirPointsLinesAndBlocking) {
    struct Case {
        const char* name;
        const char* fixture;
        const char* attachedAs;
        std::vector<std::pair<const SettingDef*, int>> settings;
        int points;
        int risk;
        std::string line;              // in the attachment section
        std::string suspiciousEnding;  // the notice under "Block Suspicious"; empty: kept
        bool dangerousRemoves;         // under "Block Dangerous"
    };
    const Case cases[] = {
        {"a program inside a zip", "exe_in.zip", "invoice.zip", {}, 50, 3,
         "50 danger points added to attachment due to the most dangerous file in it, \"setup.exe\".",
         std::string(kVeryHigh), true},
        {"inside a zip inside a 7z", "nested.7z", "parcel.7z", {}, 50, 3,
         "<b>File \"inner.zip &gt; evil.exe\":</b>", std::string(kVeryHigh), true},
        {"inside an ISO image", "image.iso", "setup.iso", {}, 100, 3, "<b>File \"setup.exe\":</b>",
         std::string(kVeryHigh), true},
        {"inside a cabinet named .dat", "drivers.cab", "drivers.dat", {}, 100, 3,
         "<b>File \"install.exe\":</b>", std::string(kVeryHigh), true},
        {"a double extension hiding blanks", "names.zip", "statement.zip", {}, 100, 3,
         "Total danger level associated with this file is 190.", std::string(kVeryHigh), true},
        {"a file named by a class id", "classid.zip", "folder.zip", {}, 100, 3,
         "100 danger points added to this file due to class id being used as the file extension.",
         std::string(kVeryHigh), true},
        {"an encrypted zip", "encrypted.zip", "invoice.zip", {}, 50, 2, "Warning:</b></font> encrypted archive.",
         std::string(kHigh), false},
        {"an encrypted 7z that hides its names", "hidden-names.7z", "backup.7z", {}, 30, -1,
         "Warning:</b></font> encrypted archive.",
         "\" from this e-mail because it was an encrypted archive, which cannot be looked into.", false},
        {"archives nested past the depth", "deep.zip", "levels.zip", {}, 30, -1,
         "it is an archive inside archives more than 3 deep",
         "\" from this e-mail because the file \"level1.zip &gt; level2.zip &gt; level3.zip\" in it was suspicious.",
         false},
        {"a bomb of zeros", "bomb-ratio.zip", "bomb.zip", {}, 30, -1, "it expands to more than 100 times its size",
         std::string(kNotLookedInto), false},
        {"a bomb of files", "bomb-wide.zip", "many.zip", {}, 30, 0,
         "it holds more files than the 10000 that may be looked at", std::string(kNotLookedInto), false},
        {"expansion past a lowered limit", "random-2mib.zip", "data.zip", {{&settings::kArchiveMegabytes, 1}}, 30, -1,
         "its files expand to more than 1 MiB", std::string(kNotLookedInto), false},
        {"a docx with a VBA project", "macro.docx", "report.docx", {}, 20, 2,
         "This document holds macros (\"word/vbaProject.bin\"): it counts as a macro-enabled document (DOCM).",
         std::string(kHigh), false},
        {"a doc with macros", "macro.doc", "letter.doc", {}, 30, 2,
         "20 danger points added to attachment due to macros (file extension risk DOCM).", std::string(kHigh), false},
        {"an xls with macros", "macro.xls", "sheet.xls", {}, 20, 2,
         "holds macros (\"_VBA_PROJECT_CUR\"): it counts as a macro-enabled document (XLSM).", std::string(kHigh),
         false},
        {"a password-protected docx", "encrypted.docx", "contract.docx", {}, 30, -1,
         "Warning:</b></font> encrypted document.",
         "\" from this e-mail because it was an encrypted document, which cannot be looked into.", false},
        {"a password-protected docx in a zip", "encrypted-docx.zip", "contract.zip", {}, 30, -1,
         "<b>File \"contract.docx\":</b>",
         "\" from this e-mail because the file \"contract.docx\" in it was suspicious.", false},
        {"a Windows program named .pdf", "pe.bin", "report.pdf", {}, 80, 3,
         "Named \"report.pdf\", but its contents are a Windows program.", std::string(kVeryHigh), true},
        {"a zip named .pdf", "exe_in.zip", "statement.pdf", {}, 80, 3,
         "Named \"statement.pdf\", but its contents are a ZIP archive.", std::string(kVeryHigh), true},
        {"a program in an xz stream", "notes.txt.xz", "notes.txt.xz", {}, 90, 3,
         "Named \"notes.txt\", but its contents are a Windows program.", std::string(kVeryHigh), true},
        {"a script in a tar.gz", "script.tar.gz", "source.tar.gz", {}, 50, 3, "<b>File \"data/install.sh\":</b>",
         std::string(kVeryHigh), true},
        {"a damaged zip", "truncated.zip", "broken.zip", {}, 30, -1, "it could not be read (",
         std::string(kNotLookedInto), false},
        {"a zip of text and pictures", "clean.zip", "holiday.zip", {}, 0, 0,
         "A ZIP archive: Gatemoor looked at the 5 files in it.", "", false},
        {"a docx without macros", "plain.docx", "minutes.docx", {}, 0, 0,
         "An Office document (a ZIP package of parts): Gatemoor looked at the 4 files in it.", "", false},
        {"a gzip stream of text", "clean.csv.gz", "readings.csv.gz", {}, 0, -1,
         "Gzip compressed data: Gatemoor looked at the 1 file in it.", "", false},
        {"looking into archives switched off", "exe_in.zip", "invoice.zip", {{&settings::kLookIntoArchives, 0}}, 0,
         -1, "Full name of attachment is \"invoice.zip\".", "", false},
        {"a depth of one", "nested.7z", "parcel.7z", {{&settings::kArchiveDepth, 1}}, 30, -1,
         "it is an archive inside archives more than 1 deep",
         "\" from this e-mail because the file \"inner.zip\" in it was suspicious.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> bytes = test::ArchiveFixture(c.fixture);
        if (!bytes) {
            std::printf("skipped \"%s\": %s was not built (7zz, xorriso or genisoimage missing)\n", c.name, c.fixture);
            continue;
        }
        SetUp();
        for (const auto& [setting, value] : c.settings)
            WriteSetting(*setting, value);
        for (int blocking : {1, 2}) {
            WriteSetting(settings::kAttachmentBlocking, blocking);
            Screened s({{c.attachedAs, *bytes}}, extensions_);
            const std::vector<TPartScreening> found = s.Found();
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].DangerPoints, c.points);
            EXPECT_EQ(found[0].Risk, c.risk);
            const std::string report = s.Report();
            EXPECT_TRUE(Contains(report, c.line)) << report;
            const std::string notices = s.Blocked();
            const std::string notice = "Gatemoordeleted an attachment \"" + std::string(c.attachedAs) +
                                       (blocking == 1 ? c.suspiciousEnding : std::string(kVeryHigh));
            const bool removed = blocking == 1 ? !c.suspiciousEnding.empty() : c.dangerousRemoves;
            EXPECT_EQ(Contains(notices, notice), removed) << "blocking " << blocking << ": " << notices;
            if (!removed) {
                EXPECT_FALSE(Contains(notices, "Gatemoordeleted")) << notices;
            }
        }
    }
}

// The files with findings are listed under the attachment, a hundred at most, their
// names as text that cannot become markup or a line of the notice.
TEST_F(ContentAnalysis, FilesWithFindingsAreListedSafelyAndWithinALimit) {
    GATEMOOR_FIXTURE_OR_SKIP(many, "many-exe.zip");
    GATEMOOR_FIXTURE_OR_SKIP(odd, "odd-names.zip");
    Screened listing({{"tools.zip", many}}, extensions_);
    const std::string report = listing.Report();
    EXPECT_TRUE(Contains(report, "<b>File \"tool099.exe\":</b>"));
    EXPECT_FALSE(Contains(report, "tool100.exe"));
    EXPECT_TRUE(Contains(report, "  ... and 50 more files with findings."));

    WriteSetting(settings::kAttachmentBlocking, 1);
    Screened names({{"odd.zip", odd}}, extensions_);
    const std::string lines = names.Report();
    EXPECT_TRUE(Contains(lines, "<b>File \"&lt;b&gt;bold&lt;/b&gt;.exe\":</b>")) << lines;
    EXPECT_TRUE(Contains(lines, "<b>File \"line??break.exe\":</b>")) << lines;
    EXPECT_TRUE(Contains(lines, "<b>File \"caf&#233;.exe\":</b>")) << lines;
    EXPECT_FALSE(Contains(lines, "<b>bold")) << lines;
    EXPECT_EQ(NameForReport("a\r\nb<c>&\"d\xC3\xA9\xFF"), "a??b&lt;c&gt;&amp;&quot;d&#233;&#255;");
}

// Every archive of a message draws on one budget: the second of two archives of 6,000
// files each crosses the limit of 10,000.
TEST_F(ContentAnalysis, AMessagesArchivesShareOneBudget) {
    GATEMOOR_FIXTURE_OR_SKIP(half, "half-wide.zip");
    Screened s({{"first.zip", half}, {"second.zip", half}}, extensions_);
    const std::vector<TPartScreening> found = s.Found();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[0].ArchiveNotJudged);
    EXPECT_TRUE(found[1].ArchiveNotJudged);
    EXPECT_EQ(s.ctx.attachments.archiveBudget.members, 10001);
}

// RAR archives cannot be made here (no free program writes them); the corpus has two,
// each with a program inside.
TEST_F(ContentAnalysis, RarArchivesOfTheCorpusAreLookedInto) {
    GATEMOOR_REQUIRE_CORPUS();
    for (const char* file : {"rspamd/messages/rar4.eml", "rspamd/messages/rar-date-bad-ext.eml"}) {
        SCOPED_TRACE(file);
        TEmailMsg message;
        message.SetSaveOnDestroy(false);
        message.SetEnsureTextBodyFlag(false);
        ASSERT_TRUE(message.ReadFromFile(test::CorpusFolder() + "/" + file));
        TScreeningContext ctx;
        ctx.message = &message;
        ctx.extensions = &extensions_;
        FCheckAttachedFiles(ctx);
        const std::string report = Joined(ctx.AttachmentInfo().Lines());
        EXPECT_TRUE(Contains(report, "A RAR archive: Gatemoor looked at the 1 file in it.")) << report;
        EXPECT_TRUE(Contains(report, "50 danger points added to attachment due to the most dangerous file in it")) << report;
    }
}

// Through the whole pipeline: clean archives leave the message byte for byte as it came;
// a program in a zip is removed and the report names the file in it and offers to change
// its risk.
TEST_F(ContentAnalysis, CleanArchivesPassUnchangedAndTheReportNamesWhatWasFound) {
    GATEMOOR_FIXTURE_OR_SKIP(clean, "clean.zip");
    GATEMOOR_FIXTURE_OR_SKIP(docx, "plain.docx");
    GATEMOOR_FIXTURE_OR_SKIP(gz, "clean.csv.gz");
    GATEMOOR_FIXTURE_OR_SKIP(exe, "exe_in.zip");
    const Lines received = MessageWith({{"holiday.zip", clean}, {"minutes.docx", docx}, {"readings.csv.gz", gz}});
    Lines lines = received;
    const TScreeningOutcome passed = ProcessIncomingEmail(lines, extensions_);
    EXPECT_FALSE(passed.changed);
    EXPECT_EQ(passed.dangerLevel, 0);
    EXPECT_EQ(lines, received);

    Lines bad = MessageWith({{"holiday.zip", clean}, {"invoice.zip", exe}});
    const TScreeningOutcome removed = ProcessIncomingEmail(bad, extensions_);
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(removed.dangerLevel, 50);
    const std::string delivered = Joined(bad);
    EXPECT_TRUE(Contains(delivered, test::kNoticeMark));
    EXPECT_TRUE(Contains(delivered, "filename=\"holiday.zip\""));
    EXPECT_FALSE(Contains(delivered, "filename=\"invoice.zip\""));
    ASSERT_FALSE(removed.reportPath.empty());
    const std::string report = test::ReadFile(removed.reportPath);
    EXPECT_TRUE(Contains(report, "<b>File \"setup.exe\":</b>"));
    EXPECT_TRUE(Contains(report, "Gatemoordeleted an attachment \"invoice.zip\""));
    // Risks offered for change: the program's extension, not the text file's beside it.
    EXPECT_TRUE(Contains(report, "Change the risk of files with extension \".EXE\""));
    EXPECT_FALSE(Contains(report, "Change the risk of files with extension \".TXT\""));
}

}  // namespace
}  // namespace gatemoor
