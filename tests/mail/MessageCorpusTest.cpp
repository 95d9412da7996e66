// Independent checks of the part tree and the message on real mail: every message of the
// corpus is parsed, written back and parsed again (the same tree, the same decoded
// bodies); its leaf parts are compared with the leaves that Python's own email package
// finds (message_oracle.py beside this file); and its plain text keeps every plain-text
// body. Messages are parsed as the screening pipeline parses them: no text body added.
// Where our rules part ways with Python's on purpose, the file is listed below with the
// reason; a listed file that no longer differs fails too, so the list stays honest.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "mail/EmailMsgPart.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

// Why our reading of a message and Python's part ways on the files listed below.
constexpr const char* kBoundaryInLine =
    "a delimiter counts wherever it stands in a line when only '--' and blanks follow it "
    "(' --b', 'text--b--'); Python takes it at the start of a line only";
constexpr const char* kHeaderRunsToEmptyLine =
    "a header runs to the first empty line: a line without ':' is no field but stays in "
    "the header, and a line that starts with a blank continues the field before it even "
    "when it holds nothing else; Python ends the header at the first line that is no field";
constexpr const char* kLooseFieldName =
    "a field name is whatever stands before the first ':' ('Subject :', 'quite "
    "Delivered-To', a byte-order mark before 'From'); Python ends the header at such a "
    "line and takes the rest as the body";
constexpr const char* kHeaderIntoDelimiter =
    "a header that runs into a delimiter of its multipart ends before it and the part "
    "after it is read; Python ends the header there too but then misses that delimiter "
    "and keeps the multipart as one body";
constexpr const char* kEmptyPart =
    "two delimiters in a row make a part with neither header nor body; Python skips it, "
    "and reads the text after a closing delimiter that follows at once as a part";
constexpr const char* kAttachedMessageByName =
    "a part whose type holds 'rfc822' (text/rfc822-headers) or whose name ends in .eml, "
    ".msg or .nws is an attached message to us and is parsed into parts; Python keeps it "
    "as one body";
constexpr const char* kEmptyAttachedMessage =
    "an attached message without a single line has no parts, so the message/rfc822 part "
    "itself is the leaf; Python gives it an empty message inside";
constexpr const char* kEncodedAttachedMessage =
    "an attached message in base64 or quoted-printable is decoded before it is parsed; "
    "Python parses the encoded text as the message";
constexpr const char* kSniffedEncoding =
    "a part that names no transfer encoding is decoded by what it looks like "
    "(quoted-printable soft breaks, a uuencoded block) or as base64 when it is an "
    "attachment; Python takes its bytes as they stand";
constexpr const char* kDecoderRule =
    "the base64 or quoted-printable decoder's own rules (see the decoders oracle): the "
    "body is split alike, its decoding differs";
constexpr const char* kUuencodeIsBinary =
    "a Content-Transfer-Encoding of uuencode or x-uuencode is none of the five names and "
    "counts as binary: the body is kept as it stands; Python uudecodes it";
constexpr const char* kNoBoundary =
    "a multipart message whose boundary parameter cannot be read gets the delimiter found "
    "in its body; Python keeps it as one body";
constexpr const char* kBoundaryParameter =
    "the boundary is the text after the first 'boundary=' written without blanks; Python "
    "reads 'boundary =bar' as the parameter and finds no such delimiter";
constexpr const char* kQuotedBoundaryBlanks =
    "a quoted boundary keeps the blanks it ends in; Python strips them, so a line with "
    "fewer blanks is a delimiter to it";

constexpr const char* kCrBeforeCrLf =
    "a CR right before CR LF belongs to that line break (line ends converted twice); Python "
    "reads CR CR LF as two breaks, with an empty line between";

struct ExpectedDifference {
    const char* file;  // relative to the corpus folder
    const char* reason;
};

const ExpectedDifference kPythonDifferences[] = {
    {"cpython/test_email/data/msg_15.txt.eml", kDecoderRule},
    {"cpython/test_email/data/msg_19.txt.eml", kHeaderRunsToEmptyLine},
    {"cpython/test_email/data/msg_25.txt.eml", kNoBoundary},
    {"cpython/test_email/data/msg_35.txt.eml", kHeaderRunsToEmptyLine},
    {"cpython/test_email/data/msg_37.txt.eml", kEmptyPart},
    {"cpython/test_email/data/msg_38.txt.eml", kHeaderRunsToEmptyLine},
    {"cpython/test_email/data/msg_39.txt.eml", kDecoderRule},
    {"cpython/test_email/data/msg_43.txt.eml", kAttachedMessageByName},
    {"cpython/test_email/data/msg_45.txt.eml", kSniffedEncoding},
    {"enmime/low-quality/bad-header-wrap.raw.eml", kHeaderRunsToEmptyLine},
    {"enmime/low-quality/malformed-base64-attach.raw.eml", kDecoderRule},
    {"enmime/mail/attachment-octet.raw.eml", kDecoderRule},
    {"enmime/mail/epilogue-sample.raw.eml", kDecoderRule},
    {"enmime/mail/erroneous.raw.eml", kHeaderRunsToEmptyLine},
    {"enmime/mail/inlinemultipart.raw.eml", kDecoderRule},
    {"enmime/mail/malformed-multiple-address-header-values.raw.eml", kDecoderRule},
    {"enmime/mail/mime-bad-content-transfer-encoding.raw.eml", kDecoderRule},
    {"enmime/mail/mime-bad-content-type.raw.eml", kDecoderRule},
    {"enmime/mail/mime-blank-media-name.raw.eml", kDecoderRule},
    {"enmime/mail/mime-duplicate-param.raw.eml", kDecoderRule},
    {"enmime/mail/mime-signed.raw.eml", kSniffedEncoding},
    {"enmime/mail/mime-unquoted-tspecials-param.raw.eml", kDecoderRule},
    {"enmime/parts/empty-ctype-bad-content.raw.eml", kSniffedEncoding},
    {"enmime/parts/extra-base64-character.raw.eml", kDecoderRule},
    {"enmime/parts/multi-malformed.raw.eml", kHeaderRunsToEmptyLine},
    {"enmime/parts/quoted-printable-invalid.raw.eml", kDecoderRule},
    {"gmime/mime-part/raptors.uu.txt.eml", kUuencodeIsBinary},
    {"gmime/pgp/signed-message.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m0021.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m1014.txt.eml", kUuencodeIsBinary},
    {"mail-mime-parser/emails/m2010.txt.eml", kUuencodeIsBinary},
    {"mail-mime-parser/emails/m2011.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m2013.txt.eml", kUuencodeIsBinary},
    {"mail-mime-parser/emails/m3007.txt.eml", kUuencodeIsBinary},
    {"mail-mime-parser/emails/m4001.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m4002.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m4003.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m4004.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m4008.txt.eml", kSniffedEncoding},
    {"mail-mime-parser/emails/m4009.txt.eml", kDecoderRule},
    {"mime4j/mimetools-testmsgs/2002_06_12_doublebound.msg.eml", kEmptyPart},
    {"mime4j/mimetools-testmsgs/double-bound.msg.eml", kEmptyPart},
    {"mime4j/mimetools-testmsgs/frag.msg.eml", kDecoderRule},
    {"mime4j/mimetools-testmsgs/hdr-fakeout.msg.eml", kHeaderRunsToEmptyLine},
    {"mime4j/mimetools-testmsgs/multi-2gifs-base64.msg.eml", kEncodedAttachedMessage},
    {"mime4j/mimetools-testmsgs/multi-frag.msg.eml", kBoundaryInLine},
    {"mime4j/mimetools-testmsgs/multi-igor.msg.eml", kAttachedMessageByName},
    {"mime4j/mimetools-testmsgs/multi-igor2.msg.eml", kAttachedMessageByName},
    {"mime4j/mimetools-testmsgs/uu-junk.msg.eml", kSniffedEncoding},
    {"mime4j/mimetools-testmsgs/uu-zeegee.msg.eml", kSniffedEncoding},
    {"mime4j/testmsgs/bad-newlines-multiple-parts-base64.msg.eml", kEncodedAttachedMessage},
    {"mime4j/testmsgs/base64encoded-rfc822message-nested.msg.eml", kEncodedAttachedMessage},
    {"mime4j/testmsgs/base64encoded-rfc822message.msg.eml", kEncodedAttachedMessage},
    {"mime4j/testmsgs/basic-plain-with-bad-header-separator.msg.eml", kHeaderRunsToEmptyLine},
    {"mime4j/testmsgs/intermediate-boundaries.msg.eml", kBoundaryInLine},
    {"mime4j/testmsgs/malformedHeader-nocrlfcrlf.msg.eml", kHeaderRunsToEmptyLine},
    {"mime4j/testmsgs/malformedHeader-noheader.msg.eml", kHeaderRunsToEmptyLine},
    {"mime4j/testmsgs/malformedHeaderStartsBody-nocrlfcrlf.msg.eml", kHeaderRunsToEmptyLine},
    {"mime4j/testmsgs/malformedHeaderStartsBody-noheader.msg.eml", kHeaderRunsToEmptyLine},
    {"mime4j/testmsgs/misplaced-boundary.msg.eml", kBoundaryInLine},
    {"mime4j/testmsgs/multipartemptypart.msg.eml", kEmptyPart},
    {"mime4j/testmsgs/obsolete.msg.eml", kLooseFieldName},
    {"mime4j/testmsgs/very-long-boundary.msg.eml", kQuotedBoundaryBlanks},
    {"mime4j/testmsgs/very-very-long-boundary.msg.eml", kQuotedBoundaryBlanks},
    {"mime4j/testmsgs/weird-boundary.msg.eml", kQuotedBoundaryBlanks},
    {"mimekit/messages/feedback-report.txt.eml", kLooseFieldName},
    {"mimekit/messages/issue358.txt.eml", kHeaderRunsToEmptyLine},
    {"mimekit/messages/rfc2060.txt.eml", kSniffedEncoding},
    {"mimekit/openpgp/_Announce__GnuPG_2.1.20_released.eml", kSniffedEncoding},
    {"mimekit/partial/rfc2046.eml", kDecoderRule},
    {"mimekit/smime/octet-stream-with-mixed-line-endings.dat.eml", kSniffedEncoding},
    {"notmuch/broken/empty-part.eml", kEmptyAttachedMessage},
    {"notmuch/crypto/basic-encrypted.eml", kSniffedEncoding},
    {"notmuch/crypto/encrypted-signed.eml", kSniffedEncoding},
    {"notmuch/crypto/simple-encrypted.eml", kSniffedEncoding},
    {"notmuch/default/bar/baz/23_2,.eml", kSniffedEncoding},
    {"notmuch/default/bar/baz/24_2,.eml", kSniffedEncoding},
    {"notmuch/default/bar/cur/20_2,.eml", kSniffedEncoding},
    {"notmuch/default/bar/new/22_2,.eml", kSniffedEncoding},
    {"notmuch/default/foo/cur/08_2,.eml", kSniffedEncoding},
    {"notmuch/default/foo/new/03_2,.eml", kSniffedEncoding},
    {"notmuch/default/new/04_2,.eml", kSniffedEncoding},
    {"notmuch/duplicate/msg-3-1_2,.eml", kSniffedEncoding},
    {"notmuch/duplicate/msg-3-2_2,.eml", kSniffedEncoding},
    {"notmuch/duplicate/msg-3-3_2,.eml", kSniffedEncoding},
    {"notmuch/duplicate/msg-3-4_2,.eml", kSniffedEncoding},
    {"notmuch/duplicate/msg-3-5_2,.eml", kSniffedEncoding},
    {"notmuch/indexing/PATCH-1-2-system_data_types.7-srcfix.txt_2,S.eml", kSniffedEncoding},
    {"notmuch/insert/mbox-attachment.eml", kSniffedEncoding},
    {"notmuch/lkml/cur/1354585346.000265_2,.eml", kSniffedEncoding},
    {"notmuch/lkml/cur/1354585346.000323_2,.eml", kSniffedEncoding},
    {"notmuch/lkml/cur/1382298793.002278_2,.eml", kSniffedEncoding},
    {"notmuch/lkml/cur/1382298793.002279_2,.eml", kSniffedEncoding},
    {"notmuch/protected-headers/double-wrapped-with-phony-protected-header.eml", kSniffedEncoding},
    {"notmuch/protected-headers/encrypted-message-with-forwarded-attachment.eml", kSniffedEncoding},
    {"notmuch/protected-headers/encrypted-signed-not-masked.eml", kSniffedEncoding},
    {"notmuch/protected-headers/encrypted-signed.eml", kSniffedEncoding},
    {"notmuch/protected-headers/misplaced-protected-header.eml", kSniffedEncoding},
    {"notmuch/protected-headers/nested-rfc822-message.eml", kSniffedEncoding},
    {"notmuch/protected-headers/no-protected-header-attribute.eml", kSniffedEncoding},
    {"notmuch/protected-headers/phony-protected-header-bad-encryption.eml", kSniffedEncoding},
    {"notmuch/protected-headers/protected-header.eml", kSniffedEncoding},
    {"notmuch/protected-headers/protected-with-legacy-display.eml", kSniffedEncoding},
    {"notmuch/protected-headers/signed-protected-header.eml", kSniffedEncoding},
    {"notmuch/protected-headers/simple-signed-mail.eml", kSniffedEncoding},
    {"notmuch/protected-headers/subjectless-protected-header.eml", kSniffedEncoding},
    {"notmuch/protected-headers/wrapped-protected-header.eml", kSniffedEncoding},
    {"rspamd/messages/alt-html-calendar.eml", kSniffedEncoding},
    {"rspamd/messages/chain_multipart.eml", kDecoderRule},
    {"rspamd/messages/chain_redirect.eml", kDecoderRule},
    {"rspamd/messages/fname.eml", kDecoderRule},
    {"rspamd/messages/mixed-html-zip.eml", kSniffedEncoding},
    {"rspamd/messages/mixed-related-html-only.eml", kSniffedEncoding},
    {"rspamd/messages/numeric_urls.eml", kCrBeforeCrLf},
    {"rspamd/messages/phish_sender2.eml", kLooseFieldName},
    {"rspamd/messages/phish_sender4.eml", kLooseFieldName},
    {"ruby-mail/emails/attachment_emails/attachment_message_rfc822_inline_image.eml", kDecoderRule},
    {"ruby-mail/emails/mime_emails/sig_only_email.eml", kSniffedEncoding},
    {"ruby-mail/emails/multipart_report_emails/report_422.eml", kAttachedMessageByName},
    {"ruby-mail/emails/multipart_report_emails/report_530.eml", kAttachedMessageByName},
    {"ruby-mail/emails/plain_emails/raw_email_incorrect_header.eml", kLooseFieldName},
    {"ruby-mail/emails/rfc2822/example13.eml", kLooseFieldName},
    {"spamassassin/mime-subject.txt.eml", kSniffedEncoding},
    {"spamassassin/nice/cjk/big5-base64.1.eml", kDecoderRule},
    {"spamassassin/nice/mime1.eml", kSniffedEncoding},
    {"spamassassin/nice/mime3.eml", kSniffedEncoding},
    {"spamassassin/nice/mime4.eml", kDecoderRule},
    {"spamassassin/nice/mime8.eml", kSniffedEncoding},
    {"spamassassin/sample-nonspam.txt.eml", kSniffedEncoding},
    {"spamassassin/spam/004.eml", kSniffedEncoding},
    {"spamassassin/spam/009.eml", kDecoderRule},
    {"spamassassin/spam/015.eml", kHeaderRunsToEmptyLine},
    {"spamassassin/spam/016.eml", kHeaderIntoDelimiter},
    {"spamassassin/spam/badmime2.txt.eml", kBoundaryParameter},
    {"spamassassin/welcomelists/cert.org.eml", kSniffedEncoding},
    {"spamassassin/welcomelists/mlist_yahoo_groups_message.eml", kSniffedEncoding},
};

// --- Reading the corpus ---

// Every message file of the corpus, relative to its folder, sorted.
const std::vector<std::string>& CorpusFiles() {
    // The lambda runs once per process, on first use, so every test walks the same list without
    // scanning the folder again.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> found;
        const std::filesystem::path root(test::CorpusFolder());
        // An empty corpus path gives an empty list instead of a directory walk.
        if (root.empty()) return found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // Only regular files whose extension is exactly ".eml" count; the comparison is
            // case-sensitive.
            if (!entry.is_regular_file() || entry.path().extension() != ".eml") continue;
            // generic_string writes '/' between folders on every platform, so the names match the
            // entries of kPythonDifferences, for example "spamassassin/spam/004.eml".
            found.push_back(std::filesystem::relative(entry.path(), root).generic_string());
        }
        // Sorting keeps the order of the files, and so of the failures, the same from run to run.
        std::sort(found.begin(), found.end());
        return found;
    }();
    return files;
}

// Joins the corpus folder and a name from CorpusFiles with '/' to get a path the file can be read
// from.
std::string CorpusPath(const std::string& file) {
    return test::CorpusFolder() + "/" + file;
}

// A message as the screening pipeline holds it: no text body added, never saved.
std::unique_ptr<TEmailMsg> Parsed(Lines lines) {
    // The lines are taken by value, so the caller's vector is left as it was.
    auto message = std::make_unique<TEmailMsg>();
    message->SetSaveOnDestroy(false);
    // With no text body added, the part tree holds only the parts the file itself has, which is
    // what the tests compare with Python's leaves.
    message->SetEnsureTextBodyFlag(false);
    (void)message->SetRawMail(lines);
    (void)message->Parts();
    return message;
}

// --- What a tree looks like ---

// The bytes as message_oracle.py writes them: white space removed, ASCII lower case,
// bytes outside '!'..'~' and '%' as %XX.
std::string Printable(std::string_view bytes) {
    // Both sides are brought to one spelling before they are compared, so "Text/HTML" and "text /
    // html" read alike; for example a byte 0xE9 becomes "%E9" and '%' itself becomes "%25".
    std::string text;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == ' ' || b == '\t' || b == '\r' || b == '\n') continue;
        // Only printable ASCII other than '%' is kept as it is; bytes 0x80 and above and control
        // bytes fall to the %XX branch, with upper-case hex digits.
        if (b >= 0x21 && b <= 0x7E && b != '%') {
            // Adding 32 turns 'A'..'Z' into 'a'..'z'; no other byte is changed.
            text.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            text += {'%', kHex[b >> 4], kHex[b & 15]};
        }
    }
    return text;
}

// The media type is the text before the first ';' of the Content-Type value, for example
// "Text/Plain; charset=us-ascii" gives "text/plain". A part without a header or without that field
// gives "", which Describe prints as "(none)".
std::string MediaType(const TEmailMsgPart& part) {
    std::string value;
    if (part.Header() == nullptr || !part.Header()->GetField("Content-Type", value)) return "";
    // With no ';' in the value, find returns npos and substr keeps the whole value.
    return Printable(std::string_view(value).substr(0, value.find(';')));
}

// Two lower-case hex digits per byte, for failure messages only; for example "\r\n" becomes
// "0d0a".
std::string Hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += {kHex[b >> 4], kHex[b & 15]};
    }
    return text;
}

// fromRawData wraps the string's bytes without copying them, which holds here because `bytes`
// outlives `data`.
std::string Sha256(const std::string& bytes) {
    const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // The digest comes back as lower-case hex, and Difference compares it as text with the
    // oracle's sha256 field, so both must be spelled alike.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

// One entry per part in pre-order; two trees are the same when their vectors are equal, since
// depth and child count together fix the shape.
struct Node {
    int depth;
    std::string type;
    bool preamble;
    int children;
    // The defaulted == compares depth, type, preamble flag and child count, in that order.
    friend bool operator==(const Node&, const Node&) = default;
};

// Pre-order.
void Walk(TEmailMsgPartCollection& parts, std::vector<TEmailMsgPart*>& out) {
    // Parts come out in pre-order: each part before its children, siblings in the order Items
    // gives them, so the n-th entry of two equal trees names the same place.
    for (int i = 0; i < parts.Count(); ++i) {
        TEmailMsgPart* part = parts.Items(i);
        out.push_back(part);
        Walk(part->Children(), out);
    }
}

// The result points into the message's own parts, so it is valid only while `message` lives.
std::vector<TEmailMsgPart*> AllParts(TEmailMsg& message) {
    std::vector<TEmailMsgPart*> parts;
    Walk(message.Parts(), parts);
    return parts;
}

// The parts that hold a body of their own: no children, and not a preamble unless it is
// the only part of its multipart (no delimiter followed it), when it holds the
// multipart's whole body as Python's one leaf does.
std::vector<TEmailMsgPart*> Leaves(TEmailMsg& message) {
    // Leaves are kept in pre-order, the order in which Difference pairs them with Python's leaves.
    std::vector<TEmailMsgPart*> leaves;
    for (TEmailMsgPart* part : AllParts(message)) {
        // A part with children is a container, not a body.
        if (!part->Children().Empty()) continue;
        // Count on the parent includes the preamble itself; for example a multipart whose body
        // holds no delimiter has one part, its preamble, which is kept, while a preamble followed
        // by two parts is skipped.
        if (part->IsPreamble() && part->Parent()->Count() > 1) continue;
        leaves.push_back(part);
    }
    return leaves;
}

// Records the media type as Printable writes it, so a tree can be compared with one parsed from
// written-back text.
std::vector<Node> Tree(TEmailMsg& message) {
    std::vector<Node> nodes;
    for (TEmailMsgPart* part : AllParts(message))
        nodes.push_back({part->Depth(), MediaType(*part), part->IsPreamble(),
                         part->Children().Count()});
    return nodes;
}

// Two spaces per level of depth; for example a part at depth 2 with type "text/plain" and no
// children prints as "    text/plain children 0".
std::string Describe(const std::vector<Node>& nodes) {
    std::string text;
    for (const Node& node : nodes) {
        text += std::string(2 * static_cast<std::size_t>(node.depth), ' ') +
                (node.type.empty() ? "(none)" : node.type) + (node.preamble ? " preamble" : "") +
                " children " + std::to_string(node.children) + "\n";
    }
    return text;
}

// The status of DecodeToStream is dropped; what counts is the bytes written, which the first test
// compares with DecodeToBytes.
std::string StreamDecoded(TEmailMsgPart& part) {
    std::stringstream stream;
    (void)part.DecodeToStream(stream, false);
    return stream.str();
}

// The status is dropped here as well; an empty string results when nothing was decoded.
std::string BytesDecoded(TEmailMsgPart& part) {
    std::string bytes;
    (void)part.DecodeToBytes(bytes);
    return bytes;
}

// --- (a) Writing back ---

// Parse, write the full form, parse that again: the same tree and the same decoded
// bodies, and writing the second tree gives the same text (the written form is a fixed
// point). Reading the file through the message gives the lines of the file.
TEST(MessageCorpus, WritingBackAndParsingAgainKeepsTreeAndBodies) {
    // Each file is checked in turn; SCOPED_TRACE puts its name on every failure raised for it.
    GATEMOOR_REQUIRE_CORPUS();
    ASSERT_FALSE(CorpusFiles().empty());
    for (const std::string& file : CorpusFiles()) {
        SCOPED_TRACE(file);
        const Lines original = SplitLines(test::ReadFile(CorpusPath(file)));

        TEmailMsg read;
        read.SetSaveOnDestroy(false);
        // An ASSERT here ends the whole test, not only this file, since it returns from the test
        // body.
        ASSERT_TRUE(read.ReadFromFile(CorpusPath(file)));
        // ReadFromFile and SplitLines over the raw file must give the same lines, so the rest of
        // the test, which starts from SplitLines, sees what the program sees.
        EXPECT_EQ(read.RawLines(), original) << "reading the file changed its lines";

        auto first = Parsed(original);
        Lines written;
        // The second argument asks for the full form; EXPECT rather than ASSERT lets the tree and
        // body checks still run when a body is reported incomplete.
        EXPECT_TRUE(first->SaveToLines(written, true)) << "a body was reported incomplete";
        auto second = Parsed(written);

        const std::vector<Node> tree = Tree(*first);
        const std::vector<Node> again = Tree(*second);
        // When the shapes differ, leaves cannot be paired by position, so the file is reported
        // with both trees and the body checks are skipped.
        if (tree != again) {
            ADD_FAILURE() << "the tree changed when written back\nbefore:\n"
                          << Describe(tree) << "after:\n"
                          << Describe(again);
            continue;
        }
        const std::vector<TEmailMsgPart*> leaves = Leaves(*first);
        const std::vector<TEmailMsgPart*> leavesAgain = Leaves(*second);
        // Equal trees give equal leaf counts, since Leaves depends only on children, preamble
        // flags and sibling counts; the ASSERT guards the indexing below.
        ASSERT_EQ(leaves.size(), leavesAgain.size());
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            // The first tree is decoded stream first and the second bytes first, so a decode whose
            // result depends on which call came before would show as a mismatch.
            const std::string viaStream = StreamDecoded(*leaves[i]);
            const std::string viaBytes = BytesDecoded(*leaves[i]);
            const std::string againBytes = BytesDecoded(*leavesAgain[i]);
            const std::string againStream = StreamDecoded(*leavesAgain[i]);
            EXPECT_EQ(viaStream, viaBytes) << "leaf " << i << ": DecodeToStream and DecodeToBytes differ";
            EXPECT_EQ(againBytes, againStream) << "leaf " << i << " of the second parse: DecodeToBytes and DecodeToStream differ";
            // Comparing sizes first gives a short message; the equality below uses EXPECT_TRUE so
            // a mismatch does not print whole bodies.
            EXPECT_EQ(viaStream.size(), againBytes.size()) << "leaf " << i << " (" << tree.size() << " parts)";
            EXPECT_TRUE(viaStream == againBytes)
                << "leaf " << i << " decodes differently after writing back";
        }

        // Taken out of the message in pieces, the lines are the full form all the same.
        TLinePieces taken;
        // The pieces taken out of the first message, joined again, must equal the lines
        // SaveToLines wrote for it.
        EXPECT_TRUE(first->TakeLinePieces(taken));
        EXPECT_TRUE(taken.Joined() == written) << "the lines taken out of the message differ from its full form";

        // Writing the second parse must give the written text again, so a third round would change
        // nothing.
        Lines writtenAgain;
        (void)second->SaveToLines(writtenAgain, true);
        if (writtenAgain != written) {
            // Finds the first line where the two texts differ; for example 10 written lines
            // against 9 equal ones give at = 9 and report written[9] becoming "(end)".
            std::size_t at = 0;
            while (at < written.size() && at < writtenAgain.size() && written[at] == writtenAgain[at]) ++at;
            ADD_FAILURE() << "writing the parsed copy changed the text from line " << at << ": \""
                          << (at < written.size() ? written[at] : "(end)") << "\" became \""
                          << (at < writtenAgain.size() ? writtenAgain[at] : "(end)") << "\"";
        }
    }
}

// --- (b) Python's reading ---

struct OracleLeaf {
    // One leaf from a LEAF row of the oracle's output, fields 3 to 8 in order; field 2 is not
    // used.
    std::string type;
    std::string encoding;
    // "opaque" means only the media type is compared, and "empty" accepts a body of no bytes or a
    // single CR LF; any other kind compares the hash of the decoded body.
    std::string kind;
    // The size and head of Python's body are shown only in a failure message; the comparison
    // itself uses sha256.
    std::size_t size = 0;
    std::string sha256;
    std::string head;
};

// A FAIL row sets failed and error; a FILE row makes an entry with no leaves, so a file Python
// reads as leafless is still known to have been reported.
struct OracleFile {
    bool failed = false;
    std::string error;
    std::vector<OracleLeaf> leaves;
};

// The tab-separated fields of a row, empty ones included.
std::vector<std::string> Fields(const std::string& row) {
    // Starting with one empty field means "" gives one field and "a\t\tb" gives "a", "", "b"; a
    // trailing tab gives a trailing empty field, so the counts checked below are one more than the
    // number of tabs.
    std::vector<std::string> fields(1);
    for (const char c : row) {
        if (c == '\t')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

std::string ShellQuoted(const std::string& text) {
    // Wraps each argument in single quotes, so a path with blanks reaches the script as one
    // argument.
    return "'" + text + "'";
}

std::map<std::string, OracleFile> RunOracle(const std::string& output) {
    // The script is given the corpus folder and the file to write its rows to, and is found beside
    // this test in the source folder.
    const std::string command =
        "python3 " +
        ShellQuoted(test::TestSourceFolder() + "/mail/message_oracle.py") + " " +
        ShellQuoted(test::CorpusFolder()) + " " + ShellQuoted(output);
    std::map<std::string, OracleFile> files;
    // A non-zero exit status from the shell fails the test and returns an empty map, which the
    // caller's ASSERT then stops on.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return files;
    }
    std::stringstream rows(test::ReadFile(output));
    // Each line of the output is one row; its first field names its kind and its second the file,
    // relative to the corpus folder.
    for (std::string row; std::getline(rows, row);) {
        const std::vector<std::string> fields = Fields(row);
        if (fields.size() == 3 && fields[0] == "FAIL") {
            files[fields[1]] = {true, fields[2], {}};
        } else if (fields.size() == 3 && fields[0] == "FILE") {
            // operator[] inserts an empty entry when none exists yet, and leaves an entry
            // untouched when LEAF rows came before.
            files[fields[1]];
        } else if (fields.size() == 9 && fields[0] == "LEAF") {
            // Leaves are appended in row order, which must be the same pre-order our Leaves uses;
            // std::stoul throws on a size that is not a number, and the test then fails with that
            // exception.
            files[fields[1]].leaves.push_back({fields[3], fields[4], fields[5],
                                               std::stoul(fields[6]), fields[7], fields[8]});
        } else {
            // Any other field count or kind is reported, cut to 200 characters, and the row is
            // ignored.
            ADD_FAILURE() << "unreadable oracle row: " << row.substr(0, 200);
        }
    }
    return files;
}

// What differs between our leaves and the oracle's; empty when they agree.
std::string Difference(TEmailMsg& message, const OracleFile& oracle) {
    // Only the first difference is reported: a different count, else the first leaf whose type or
    // body differs.
    const std::vector<TEmailMsgPart*> leaves = Leaves(message);
    std::ostringstream out;
    // With different counts, both lists of types are printed, for example "2 leaves, Python finds
    // 3: text/plain text/html / Python: text/plain text/html image/png".
    if (leaves.size() != oracle.leaves.size()) {
        out << leaves.size() << " leaves, Python finds " << oracle.leaves.size() << ":";
        for (TEmailMsgPart* leaf : leaves) out << " " << MediaType(*leaf);
        out << " / Python:";
        for (const OracleLeaf& leaf : oracle.leaves) out << " " << leaf.type;
        return out.str();
    }
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const OracleLeaf& expected = oracle.leaves[i];
        const std::string type = MediaType(*leaves[i]);
        if (type != expected.type) {
            out << "leaf " << i << " is " << type << ", Python's is " << expected.type;
            return out.str();
        }
        // An opaque leaf is matched on its media type alone.
        if (expected.kind == "opaque") continue;
        const std::string bytes = BytesDecoded(*leaves[i]);
        // An empty leaf agrees when we decode nothing or only a CR LF.
        if (expected.kind == "empty" && (bytes.empty() || bytes == "\r\n")) continue;
        if (Sha256(bytes) != expected.sha256) {
            // Shows the first 24 decoded bytes as hex next to Python's head, so the two can be set
            // side by side.
            out << "leaf " << i << " (" << type << ", " << expected.encoding << ") decodes to "
                << bytes.size() << " bytes " << Hex(bytes.substr(0, 24)) << "..., Python's to "
                << expected.size << " bytes " << expected.head << "...";
            return out.str();
        }
    }
    return "";
}

TEST(MessageCorpus, LeafPartsAreThePartsPythonsEmailPackageFinds) {
    GATEMOOR_REQUIRE_CORPUS();
    // The shell's `command -v` finds python3 on the search path; without it the test is skipped,
    // not failed.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    // The temporary folder holds the oracle's output file for the length of the test.
    const test::TempFolder folder;
    const std::map<std::string, OracleFile> oracle = RunOracle(folder.File("oracle.tsv"));
    // An empty map means the oracle did not run or wrote nothing, and no file could be checked.
    ASSERT_FALSE(oracle.empty());

    std::map<std::string, const ExpectedDifference*> expected;
    // emplace returns false for a file already in the map, so a name listed twice fails the test.
    for (const ExpectedDifference& difference : kPythonDifferences)
        EXPECT_TRUE(expected.emplace(difference.file, &difference).second)
            << difference.file << " is listed twice";

    for (const std::string& file : CorpusFiles()) {
        SCOPED_TRACE(file);
        const auto found = oracle.find(file);
        if (found == oracle.end()) {
            ADD_FAILURE() << "the oracle did not report the file";
            continue;
        }
        if (found->second.failed) {
            ADD_FAILURE() << "the oracle could not read the file: " << found->second.error;
            continue;
        }
        // Each file is parsed as Parsed does it, the same reading the first test checks.
        auto message = Parsed(SplitLines(test::ReadFile(CorpusPath(file))));
        const std::string difference = Difference(*message, found->second);
        const auto listed = expected.find(file);
        // An unlisted file must agree with Python, and a listed one must still differ; a listed
        // file that now agrees fails the test.
        if (listed == expected.end()) {
            EXPECT_EQ(difference, "") << "differs from Python's reading";
        } else {
            EXPECT_NE(difference, "") << "is listed as differing (" << listed->second->reason
                                      << ") but no longer does";
        }
    }
    // Checked against the oracle's names, so a listed file that is gone from the corpus, or that
    // the oracle skipped, fails too.
    for (const auto& [file, difference] : expected)
        EXPECT_TRUE(oracle.count(file)) << file << " is listed but not in the corpus";
}

// --- (c) Plain text ---

// Lines as GetBodyText appends them for a plain-text part: the decoded bytes when the
// header names an encoding, the raw lines otherwise.
Lines TextOfPlainPart(TEmailMsgPart& part) {
    // The header of a leaf is taken to be there; IsEncoded picks the decoded bytes, split into
    // lines, over the stored raw lines.
    if (part.Header()->IsEncoded()) return SplitLines(BytesDecoded(part));
    return part.StoredRawText().Strings();
}

// True when `needle` stands in `haystack` as one run of consecutive lines.
bool ContainsRun(const Lines& haystack, const Lines& needle) {
    // An empty run stands in any text, including an empty one.
    if (needle.empty()) return true;
    // std::search finds the lines side by side and in order: for example "b", "c" stands in "a",
    // "b", "c" but not in "b", "x", "c".
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Every plain-text leaf's text stands whole in the message's text with all parts, and
// the plain body part's text in the message's text without them.
TEST(MessageCorpus, PlainTextKeepsEveryPlainTextBody) {
    GATEMOOR_REQUIRE_CORPUS();
    for (const std::string& file : CorpusFiles()) {
        SCOPED_TRACE(file);
        auto message = Parsed(SplitLines(test::ReadFile(CorpusPath(file))));
        Lines all;
        // The second argument set to true asks for the text with all parts, the text each
        // plain-text leaf is looked for in.
        message->GetPlainText(all, true);
        for (TEmailMsgPart* leaf : Leaves(*message)) {
            // Leaves that are not plain text are left out; their text need not appear.
            if (!leaf->Header()->IsPlainText()) continue;
            EXPECT_TRUE(ContainsRun(all, TextOfPlainPart(*leaf)))
                << "the text of a " << MediaType(*leaf) << " part at depth " << leaf->Depth()
                << " is missing from the plain text with all parts";
        }
        // Only a plain body part without children is checked, since a part with children has no
        // text of its own to look for.
        const TBodyParts body = message->FindBodyParts();
        if (body.plain == nullptr || !body.plain->Children().Empty()) continue;
        Lines text;
        // With false, the text leaves the other parts out, and must still hold the plain body
        // part's text.
        message->GetPlainText(text, false);
        EXPECT_TRUE(ContainsRun(text, TextOfPlainPart(*body.plain)))
            << "the plain body part's text is missing from the plain text";
    }
}

}  // namespace
}  // namespace gatemoor
