// The message: its file format, lazy loading and parsing, the boundary search, saving
// and the destruction rules, the content id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Time.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Tests of a whole message: reading it from a file or stream, building it from bytes or lines,
// finding a boundary the header does not name, saving, and what destruction does to its file. A
// leading "X-SMTP:" line carries properties such as ContentId, is kept out of the raw lines and is
// written again when saving. Most tests call SetSaveOnDestroy(false) first, because a modified
// message is saved when destroyed, to a temp file if it has none.
const std::string kPlain =
    "From: a@example.org\r\nSubject: Hello there\r\n\r\nfirst line\r\n\r\nlast line\r\n";

// Sorted, so a folder listing compares equal regardless of directory order.
Lines FilesIn(const std::string& folder) {
    Lines names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EmailMsgFile, PropertyLineGivesTheRecordItsId) {
    const test::TempFolder folder;
    const std::string path = folder.File("m.eml");
    test::WriteFile(path, "X-SMTP: ContentId=17\r\n" + kPlain);
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    // The property line is split off: ContentId and Property read 17, RawLines hold only kPlain,
    // and reading does not count as a change.
    ASSERT_TRUE(message.ReadFromFile(path));
    EXPECT_EQ(message.ContentId(), 17);
    EXPECT_EQ(message.Property("ContentId"), "17");
    EXPECT_EQ(message.RawLines(), SplitLines(kPlain));
    EXPECT_FALSE(message.IsModified());

    test::WriteFile(path, kPlain);
    TEmailMsg plain;
    plain.SetSaveOnDestroy(false);
    // Read before loading; a file without a property line leaves this id unchanged.
    const int id = plain.ContentId();
    ASSERT_TRUE(plain.ReadFromFile(path));
    EXPECT_EQ(plain.ContentId(), id);
}

TEST(EmailMsgFile, UnparsedMessageIsWrittenBackByteForByte) {
    const test::TempFolder folder;
    // Blanks at the end of a line must survive, since an unparsed message is written back as read.
    const std::string text = "X-SMTP: ContentId=5\r\n" + kPlain + "trailing  \r\n";
    test::WriteFile(folder.File("in.eml"), text);
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    ASSERT_TRUE(message.ReadFromFile(folder.File("in.eml")));
    ASSERT_TRUE(message.SaveToFile(folder.File("out.eml")));
    EXPECT_EQ(test::ReadFile(folder.File("out.eml")), text);
    EXPECT_EQ(FilesIn(folder.Path()), (Lines{"in.eml", "out.eml"})) << "no temporary left";
}

TEST(EmailMsgFile, PropertyWithACommaIsQuotedAndReadBack) {
    const test::TempFolder folder;
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    Lines lines = SplitLines(kPlain);
    message.SetRawMail(lines);
    // SendTime's property value holds a comma, so the property is saved inside double quotes.
    message.SendTime(Now());
    const std::string sent = message.Property("SendTime");
    // The quoting check is meaningful only when a comma appears.
    ASSERT_NE(sent.find(','), std::string::npos);
    ASSERT_TRUE(message.SaveToFile(folder.File("m.eml")));
    EXPECT_NE(test::ReadFile(folder.File("m.eml")).find("\"SendTime=" + sent + "\""), std::string::npos);

    TEmailMsg again;
    again.SetSaveOnDestroy(false);
    ASSERT_TRUE(again.ReadFromFile(folder.File("m.eml")));
    EXPECT_EQ(again.Property("SendTime"), sent);
    // Both the quoted property and ContentId come back from the file.
    EXPECT_EQ(again.ContentId(), message.ContentId());
}

// Files are read in blocks of 64 KiB: a CR LF, a CR CR LF, a lone CR or a lone LF on
// either side of a block's end splits the lines exactly as the whole text would be split.
TEST(EmailMsgFile, LineBreaksAtBlockEndsSplitAsInTheWholeText) {
    constexpr std::size_t kBlock = 64 * 1024;
    struct Case {
        const char* name;
        // Offset of the first character of the break. With breakAt kBlock - 1, the 19-character
        // header is padded with 65516 'x', so a CR LF puts its CR last in the first block and its
        // LF first in the next.
        std::size_t breakAt;  // where the break starts
        const char* lineBreak;
    };
    const Case cases[] = {
        {"CR LF across the end", kBlock - 1, "\r\n"},
        {"CR LF just before the end", kBlock - 2, "\r\n"},
        {"lone CR at the end", kBlock - 1, "\r"},
        {"lone LF at the start of the next block", kBlock, "\n"},
        {"CR CR across the end", kBlock - 1, "\r\r"},
        {"CR CR LF, first CR at the end", kBlock - 1, "\r\r\n"},
        {"CR CR LF, LF at the start of the next block", kBlock - 2, "\r\r\n"},
        {"CR CR LF ending the block", kBlock - 3, "\r\r\n"},
        {"CR CR CR LF across the end", kBlock - 2, "\r\r\r\n"},
        {"CR CR at the end, no LF after them", kBlock - 2, "\r\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "Subject: blocks\r\n\r\n";
        text += std::string(c.breakAt - text.size(), 'x');
        text += c.lineBreak;
        text += "after\rand\nmore\r\n";
        TEmailMsg message;
        message.SetSaveOnDestroy(false);
        // Parsing is switched off so that only the line splitting is compared.
        message.SetParseOnLoad(false);
        std::istringstream stream(text);
        ASSERT_TRUE(message.LoadFromStream(stream));
        EXPECT_EQ(message.RawLines(), SplitLines(text));
    }
}

TEST(EmailMsgFile, MissingFileIsAFailureNotAnEmptyMessage) {
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    // A missing file fails, and the message stays unloaded rather than empty and loaded.
    EXPECT_FALSE(message.ReadFromFile("/nonexistent/folder/m.eml"));
    EXPECT_FALSE(message.IsLoaded());
}

TEST(EmailMsgParse, BoundaryFoundFromTheLastLine) {
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    message.SetEnsureTextBodyFlag(false);
    Lines lines = SplitLines(
        "Content-Type: multipart/mixed\r\n\r\nintro\r\n--xyz\r\n\r\none\r\n--xyz\r\n\r\ntwo\r\n--xyz--\r\n");
    message.SetRawMail(lines);
    ASSERT_EQ(message.Parts().Count(), 3);
    EXPECT_EQ(message.Header().GetBoundary(), "--xyz");
    EXPECT_EQ(message.Parts().Items(2)->StoredRawText(), Lines{"two"});
}

TEST(EmailMsgParse, BoundaryFoundAmongTheFirstLines) {
    TEmailMsg message;
    message.SetSaveOnDestroy(false);
    message.SetEnsureTextBodyFlag(false);
    // No closing line here, so the boundary comes from the first body line "--q".
    Lines lines = SplitLines("Content-Type: multipart/mixed\r\n\r\n--q\r\n\r\none\r\n--q\r\n\r\ntwo\r\n");
    message.SetRawMail(lines);
    EXPECT_EQ(message.Header().GetBoundary(), "--q");
    EXPECT_EQ(message.Parts().Count(), 3);
}

// A message made from its bytes is the message made from their lines: lines end at CR
// LF, lone LF, lone CR and CR CR LF alike, and the parts are views of the message's own
// copy of the bytes, which the caller may change or free at once. An edited part becomes
// lines of its own; the others stay as they came.
TEST(EmailMsgParse, MessageFromBytesIsTheMessageFromTheirLines) {
    const std::string multipart =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\none\ntwo\rthree\r\r\nfour --b\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "QUJD\r\n--b--\r\nepilogue\r";
    const std::string attached =
        "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
        Base64Encode("Subject: inner\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\n"
                     "inner text\r\n--c--\r\n") +
        "\n";
    for (const std::string& text : {kPlain, std::string("Subject: s\n\nlf only\nlast"), multipart, attached,
                                     std::string(), std::string("\r\n"), std::string("no header, no break")}) {
        SCOPED_TRACE(text);
        std::string bytes = text;
        TEmailMsg fromBytes;
        fromBytes.SetSaveOnDestroy(false);
        fromBytes.SetEnsureTextBodyFlag(false);
        (void)fromBytes.SetRawBytes(bytes);
        // Overwriting the caller's bytes at once shows that the message reads its own copy.
        bytes.assign(bytes.size(), 'x');
        // SetRawBytes parses at once, without a call to Parts().
        EXPECT_TRUE(fromBytes.IsParsed());
        TEmailMsg fromLines;
        fromLines.SetSaveOnDestroy(false);
        fromLines.SetEnsureTextBodyFlag(false);
        Lines lines = SplitLines(text);
        (void)fromLines.SetRawMail(lines);
        ASSERT_EQ(fromBytes.Parts().Count(), fromLines.Parts().Count());

        // Both the full and the short form must agree.
        for (const bool full : {true, false}) {
            Lines a, b;
            (void)fromBytes.SaveToLines(a, full);
            (void)fromLines.SaveToLines(b, full);
            EXPECT_EQ(a, b) << (full ? "in full" : "in short");
        }
        // Only a message with more than the preamble has a part 1 to edit.
        if (fromBytes.Parts().Count() > 1) {
            fromBytes.Parts().Items(1)->SetRawText(Lines{"changed"});
            fromLines.Parts().Items(1)->SetRawText(Lines{"changed"});
        }
        Lines written;
        (void)fromLines.SaveToLines(written, true);
        TLinePieces taken;
        (void)fromBytes.TakeLinePieces(taken);
        EXPECT_EQ(taken.Joined(), written);
    }
}

TEST(EmailMsgParse, LazyParseDoesNotMarkTheMessageModified) {
    const test::TempFolder folder;
    test::WriteFile(folder.File("m.eml"), kPlain);
    {
        TEmailMsg message;
        message.SetEnsureTextBodyFlag(false);
        // The default save-on-destroy stays on: parsing alone must not mark the message modified,
        // or destruction would rewrite the file.
        ASSERT_TRUE(message.ReadFromFile(folder.File("m.eml")));
        (void)message.Parts();
        EXPECT_FALSE(message.IsModified());
    }
    EXPECT_EQ(test::ReadFile(folder.File("m.eml")), kPlain) << "an unchanged message is not rewritten";
}

TEST(EmailMsgLifecycle, ModifiedMessageWithoutFileIsSavedToATempFile) {
    const test::TempFolder folder;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    // The temp file goes to TMPDIR, pointed at the test folder and restored once the message is
    // gone.
    setenv("TMPDIR", folder.Path().c_str(), 1);
    {
        auto* message = new TEmailMsg();
        Lines lines = SplitLines(kPlain);
        message->SetRawMail(lines);
        EXPECT_TRUE(message->IsModified());
        // Destroyed while modified and without a file, the message is saved to a Temp*.eml file
        // that starts with its property line.
        delete message;
    }
    if (old != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    const Lines files = FilesIn(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("Temp")) << files[0];
    EXPECT_TRUE(files[0].ends_with(".eml")) << files[0];
    const std::string text = test::ReadFile(folder.File(files[0]));
    EXPECT_TRUE(text.starts_with("X-SMTP: ContentId=")) << text.substr(0, 40);
    EXPECT_NE(text.find(kPlain), std::string::npos);
}

TEST(EmailMsgLifecycle, DestructionRules) {
    const test::TempFolder folder;
    struct Case {
        const char* name;
        bool saveOnDestroy;
        bool flaggedDeleted;
        bool modify;
        const char* failureNotice;
        bool fileRemains;
        bool fileChanged;
    };
    // Flagged deleted, or a FailureNotice property with saving off, removes the file. Saving on
    // writes only a modified message, and saving off never rewrites it.
    const Case cases[] = {
        {"unchanged, kept", true, false, false, "", true, false},
        {"modified, saved", true, false, true, "", true, true},
        {"flagged deleted, file deleted", true, true, true, "", false, false},
        {"pass-through with failure notice, file deleted", false, false, false, "550", false, false},
        {"pass-through modified, not saved", false, false, true, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("m.eml");
        std::string text = kPlain;
        if (*c.failureNotice != '\0') text = "X-SMTP: FailureNotice=" + std::string(c.failureNotice) + "\r\n" + text;
        test::WriteFile(path, text);
        {
            TEmailMsg message;
            message.SetSaveOnDestroy(c.saveOnDestroy);
            message.SetEnsureTextBodyFlag(false);
            ASSERT_TRUE(message.ReadFromFile(path));
            // Setting a header field marks the message modified.
            if (c.modify) message.Header().SetField("X-Changed", "yes");
            message.FlaggedDeleted(c.flaggedDeleted);
        }
        ASSERT_EQ(fs::exists(path), c.fileRemains);
        if (c.fileRemains) {
            EXPECT_EQ(test::ReadFile(path) != text, c.fileChanged);
        }
        // Each case starts from no file.
        fs::remove(path);
    }
}

TEST(EmailMsgIdentity, SubjectOrId) {
    struct Case {
        const char* header;
        const char* expected;
    };
    const Case cases[] = {
        {"Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n", "Gr\xFC\xDF" "e"},
        {"Subject:\r\nMessage-ID: <id@x>\r\n", "<id@x>"},
        {"From: a\r\n", "No subject"},
    };
    for (const Case& c : cases) {
        TEmailMsg message;
        message.SetSaveOnDestroy(false);
        Lines lines = SplitLines(std::string(c.header) + "\r\nbody\r\n");
        message.SetRawMail(lines);
        EXPECT_EQ(message.GetSubjectOrId(), c.expected) << c.header;
    }
}

}  // namespace
}  // namespace gatemoor
