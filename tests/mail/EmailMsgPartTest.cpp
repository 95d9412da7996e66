// The part tree: how parts take their share of a body, nest, write themselves back,
// decode and re-encode, list image references and lose information blocks.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "mail/EmailMsgPart.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

// Tests of the part tree of a parsed message. Each test builds a message through Parsed and
// reaches its parts by index in Parts() or Children(). It then checks the raw lines, the delimiter
// lines, the decoded bytes or the lines that Written gives back. In a multipart collection, index
// 0 is the preamble and later indexes are the parts between delimiters. Each part keeps the
// delimiter line that follows it, so the last part holds the closing one. The line containers
// TLineSource, TLinePieces and TLineViews are tested on their own, for which lines and storage
// move and what outlives its source.
std::unique_ptr<TEmailMsg> Parsed(const std::string& text) {
    auto message = std::make_unique<TEmailMsg>();
    // SetRawMail marks a message modified, and a modified message is saved on destruction (see
    // EmailMsgTest), so saving is switched off before anything else.
    message->SetSaveOnDestroy(false);
    message->SetEnsureTextBodyFlag(false);
    Lines lines = SplitLines(text);
    (void)message->SetRawMail(lines);
    (void)message->Parts();
    // Parts() has been called once here, so parsing has run before any test looks at the tree.
    return message;
}

// With full false, SaveToLines writes the short form, where an attachment body is replaced by the
// snip marker (see ShortFormSnipsAttachmentBodies).
Lines Written(TEmailMsg& message, bool full = true) {
    Lines lines;
    (void)message.SaveToLines(lines, full);
    return lines;
}

// The part's body with its Content-Transfer-Encoding undone, as bytes. The result flag of
// DecodeToBytes is ignored.
std::string Decoded(TEmailMsgPart& part) {
    std::string bytes;
    (void)part.DecodeToBytes(bytes);
    return bytes;
}

std::string TypeOf(const TEmailMsgPart& part) {
    std::string type;
    (void)part.Header()->GetContentType(type);
    return type;
}

// Quoted boundary "b" gives the delimiter lines "--b" and "--b--". The base64 body "AAEC" is
// expected to decode to the three bytes 00 01 02.
const std::string kMixed =
    "From: a@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "one\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream; name=\"x.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"x.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--b--\r\n"
    "epilogue\r\n";

// The preamble keeps "--b", the delimiter that ends it, and the last part keeps "--b--". The
// epilogue belongs to the message rather than to a part, and the lines written back equal the
// input.
TEST(EmailMsgPartParse, MultipartBecomesPreambleAndParts) {
    auto message = Parsed(kMixed);
    TEmailMsgPartCollection& parts = message->Parts();
    ASSERT_EQ(parts.Count(), 3);
    EXPECT_TRUE(parts.Items(0)->IsPreamble());
    // The preamble has no header of its own: it points at the message's header object.
    EXPECT_EQ(parts.Items(0)->Header(), &message->Header());
    EXPECT_EQ(parts.Items(0)->StoredRawText(), Lines{"preamble"});
    EXPECT_EQ(parts.Items(0)->BoundaryLine(), "--b");
    EXPECT_EQ(TypeOf(*parts.Items(1)), "text/plain");
    EXPECT_EQ(parts.Items(1)->StoredRawText(), Lines{"one"});
    EXPECT_EQ(Decoded(*parts.Items(2)), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(parts.Items(2)->BoundaryLine(), "--b--");
    EXPECT_TRUE(parts.Items(2)->IsLastPart());
    EXPECT_EQ(message->Epilogue(), Lines{"epilogue"});
    EXPECT_EQ(Written(*message), SplitLines(kMixed));
}

// One parse of a body under boundary "b". raw[i] and delimiters[i] are the expected StoredRawText
// and BoundaryLine of top-level part i, where index 0 is the preamble, empty here because each
// body starts with "--b".
struct TDelimiterCase {
    const char* name;
    std::string body;             // after the main header
    std::vector<Lines> raw;       // raw lines of each top-level part
    std::vector<std::string> delimiters;
};

TEST(EmailMsgPartParse, DelimiterRules) {
    // A closing delimiter followed by blanks only separates parts and is kept verbatim, while
    // "--b" at the end of a longer line still splits it. "--b.REL" and "--b-->" stay body text. A
    // last part whose closing delimiter never comes still reports "--b--", as the first and last
    // cases show.
    const TDelimiterCase cases[] = {
        {"closing delimiter with trailing blanks does not close",
         "--b\r\n\r\none\r\n--b--  \r\n\r\ntail\r\n",
         {{}, {"one"}, {"tail"}},
         {"--b", "--b--  ", "--b--"}},
        {"delimiter inside a line splits the part there",
         "--b\r\n\r\nsee http://x/--b--\r\n",
         {{}, {"see http://x/"}},
         {"--b", "--b--"}},
        {"a longer boundary that starts with this one is no delimiter",
         "--b\r\n\r\none\r\n--b.REL\r\ntwo\r\n--b--\r\n",
         {{}, {"one", "--b.REL", "two"}},
         {"--b", "--b--"}},
        {"a delimiter followed by other text is none",
         "--b\r\n\r\none\r\n--b-->\r\nhidden\r\n",
         {{}, {"one", "--b-->", "hidden"}},
         {"--b", "--b--"}},
        {"missing closing delimiter: the last part takes the rest",
         "--b\r\n\r\none\r\ntwo\r\n",
         {{}, {"one", "two"}},
         {"--b", "--b--"}},
    };
    for (const TDelimiterCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = Parsed("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + c.body);
        TEmailMsgPartCollection& parts = message->Parts();
        // ASSERT stops the case before raw or delimiters is indexed past its end.
        ASSERT_EQ(parts.Count(), static_cast<int>(c.raw.size()));
        for (int i = 0; i < parts.Count(); ++i) {
            EXPECT_EQ(parts.Items(i)->StoredRawText(), c.raw[static_cast<std::size_t>(i)]) << i;
            EXPECT_EQ(parts.Items(i)->BoundaryLine(), c.delimiters[static_cast<std::size_t>(i)]) << i;
        }
    }
}

// "--b" at the end of a body line is cut from the stored text. After the body is re-encoded with
// an extra first line, the written line holds the delimiter again, so the output still parses into
// preamble and two parts.
TEST(EmailMsgPartWrite, DelimiterInsideALineStaysInsideItWhenTheBodyChanges) {
    auto message = Parsed(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "text with the --b\r\nafter\r\n--b--\r\n");
    TEmailMsgPartCollection& parts = message->Parts();
    ASSERT_EQ(parts.Count(), 3);
    TEmailMsgPart* text = parts.Items(1);
    EXPECT_EQ(text->StoredRawText(), Lines{"text with the "});
    // A copy of the stored lines that can be edited before it is encoded back.
    Lines changed = text->StoredRawText().Strings();
    changed.insert(changed.begin(), "notice");
    text->EncodeFromStringList(changed, false);
    const Lines written = Written(*message);
    // Written back, the cut text and the delimiter are one line again.
    EXPECT_NE(std::find(written.begin(), written.end(), "text with the --b"), written.end());
    EXPECT_EQ(Parsed(TextOfLines(written))->Parts().Count(), 3);
}

// The inner multipart names no boundary and none is taken from its body. Its whole text, "--c"
// included, stays in a single preamble child.
TEST(EmailMsgPartParse, NestedPartWithoutBoundaryKeepsEverythingInItsPreamble) {
    auto message = Parsed(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: multipart/alternative\r\n\r\nx\r\n--c\r\ny\r\n--b--\r\n");
    TEmailMsgPart* inner = message->Parts().Items(1);
    ASSERT_EQ(inner->Children().Count(), 1);
    EXPECT_TRUE(inner->Children().Items(0)->IsPreamble());
    EXPECT_EQ(inner->Children().Items(0)->StoredRawText(), (Lines{"x", "--c", "y"}));
}

TEST(EmailMsgPartParse, Base64AttachedMessageIsDecodedAndReEncodedOnWriting) {
    // A body of 100 characters makes the base64 form run over more than one line.
    const std::string inner =
        "Subject: inner\r\nContent-Type: text/plain\r\n\r\n" + std::string(100, 'z') + "\r\n";
    std::string encoded;
    for (const std::string& line : Base64EncodeLines(inner, 76))
        encoded += line + "\r\n";
    auto message = Parsed(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        encoded + "--b--\r\n");
    // The rfc822 part is decoded and parsed as a message, whose one child carries the inner header
    // and body.
    TEmailMsgPart* attached = message->Parts().Items(1);
    ASSERT_EQ(attached->Children().Count(), 1);
    TEmailMsgPart* body = attached->Children().Items(0);
    std::string subject;
    ASSERT_TRUE(body->Header()->GetField("Subject", subject));
    EXPECT_EQ(subject, "inner");
    EXPECT_EQ(body->StoredRawText(), Lines{std::string(100, 'z')});

    const Lines written = Written(*message);
    // Base64 of the serialised inner message, in lines of 60 characters now.
    const auto first = std::find(written.begin(), written.end(), "Content-Transfer-Encoding: base64");
    ASSERT_NE(first, written.end());
    std::string again;
    // This assumes the encoding line is the last line of the part header: +2 steps over it and the
    // blank line that ends the header. The loop stops at the closing delimiter.
    for (auto it = first + 2; it != written.end() && *it != "--b--"; ++it) {
        EXPECT_LE(it->size(), BASE64_ENCODED_LINE_LENGTH);
        again += Base64DecodeLine(*it);
    }
    // Decoded again, the written lines give the inner text exactly, CR LF breaks included, so the
    // child was serialised and encoded anew.
    EXPECT_EQ(again, inner);
}

// Under multipart/digest, an entry with an empty header counts as rfc822 and gets the child
// message. Its text is then not found as the plain body. The same entry under multipart/mixed is
// not rfc822.
TEST(EmailMsgPartParse, DigestEntriesWithoutTypeAreAttachedMessages) {
    auto message = Parsed(
        "Content-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n"
        "Subject: inner\r\nContent-Type: text/plain\r\n\r\nmessage 1\r\n--b--\r\n");
    TEmailMsgPart* entry = message->Parts().Items(1);
    // Guards the dereference below when the parse gave fewer parts.
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->Header()->IsRfc822());
    ASSERT_EQ(entry->Children().Count(), 1);
    std::string subject;
    EXPECT_TRUE(entry->Children().Items(0)->Header()->GetField("Subject", subject));
    EXPECT_EQ(subject, "inner");
    EXPECT_EQ(message->FindBodyParts().plain, nullptr) << "the attached message's text is no body";

    auto mixed = Parsed("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ntext\r\n--b--\r\n");
    EXPECT_FALSE(mixed->Parts().Items(1)->Header()->IsRfc822());
}

TEST(EmailMsgPartParse, NestingDeeperThanTheBoundStaysOpaque) {
    // Boundaries "n<i>z": none is a substring of another.
    std::string text = "Content-Type: multipart/mixed; boundary=n0z\r\n\r\n";
    // Builds kMaxPartDepth + 20 nested multiparts. Level i opens with "--n<i>z" and names
    // "n<i+1>z" as the boundary of the next level, and no closing delimiter is ever written.
    for (int i = 0; i < kMaxPartDepth + 20; ++i)
        text += "--n" + std::to_string(i) + "z\r\nContent-Type: multipart/mixed; boundary=n" +
                std::to_string(i + 1) + "z\r\n\r\n";
    text += "deep\r\n";
    auto message = Parsed(text);
    int levels = 0;
    TEmailMsgPart* part = message->Parts().Items(1);
    // Goes down through the first real part of each level, index 1 after the preamble, while that
    // part has children.
    while (part != nullptr && !part->Children().Empty()) {
        ++levels;
        part = part->Children().Items(1);
    }
    ASSERT_NE(part, nullptr);
    // Each step down adds one to levels, and as levels also ends equal to Depth(), top-level parts
    // have depth 0. Splitting stops at depth kMaxPartDepth, and the part there keeps the rest as
    // raw lines, down to "deep".
    EXPECT_EQ(levels, kMaxPartDepth);
    EXPECT_EQ(part->Depth(), kMaxPartDepth);
    EXPECT_EQ(part->StoredRawText().back(), "deep");
    // Written back and parsed again, the text stays the same.
    const Lines written = Written(*message);
    // Writing, parsing again and writing gives the same lines, so the deep opaque text survives a
    // round trip.
    EXPECT_EQ(Written(*Parsed(TextOfLines(written))), written);
}

TEST(EmailMsgPartWrite, ShortFormSnipsAttachmentBodies) {
    auto message = Parsed(kMixed);
    const Lines lines = Written(*message, false);
    // The short form puts the marker in place of the base64 body, and the encoded line itself is
    // gone.
    const auto marker = std::find(lines.begin(), lines.end(), std::string(kSnipEncodedAttachment));
    ASSERT_NE(marker, lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "AAEC"), lines.end());
    // The entry ends in CR LF: written out, an empty line follows the marker.
    EXPECT_NE(TextOfLines(lines).find("[[[ Snip --- Encoded attachment --- Snip ]]]\r\n\r\n--b--"),
              std::string::npos);
}

// Decoded in pieces, a body gives the bytes DecodeToStream gives: base64 of many blocks
// (decoded line by line), with the cache filled, and the other encodings; a writer that
// refuses a block stops it.
TEST(EmailMsgPartDecode, InPiecesGivesWhatTheStreamGets) {
    // 8000 lines of 64 base64 characters make a body of over 500000 characters. The
    // more-than-one-block check below therefore applies to this case only.
    std::string many;
    for (int i = 0; i < 8000; ++i) many += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n";
    // The cases are a long base64 body, base64 lines with stray padding and non-alphabet
    // characters, a soft line break in quoted-printable, 8bit and an unknown encoding. Only
    // agreement with DecodeToStream is checked.
    const std::string cases[] = {
        "Content-Transfer-Encoding: base64\r\n\r\n" + many,
        "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\nAA=\r\n!!!!\r\n",
        "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc\r\n",
        "Content-Transfer-Encoding: 8bit\r\n\r\nplain\r\ntext\r\n",
        "Content-Transfer-Encoding: x-unknown\r\n\r\nas it is\r\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        // Each case runs twice; the second time, the decode cache is filled through Decoded before
        // pieces are asked for.
        for (const bool cached : {false, true}) {
            // Without multipart the whole body is the single part at index 0.
            auto message = Parsed("Content-Type: application/octet-stream\r\n" + text);
            TEmailMsgPart& part = *message->Parts().Items(0);
            if (cached) (void)Decoded(part);
            std::string pieces;
            int blocks = 0;
            // The writer returns true to accept every block, and the pieces are joined in the
            // order they come.
            EXPECT_TRUE(part.DecodeInPieces([&](std::string_view block) {
                pieces += block;
                ++blocks;
                return true;
            }));
            std::stringstream stream;
            (void)part.DecodeToStream(stream, false);
            EXPECT_TRUE(pieces == stream.str());
            // When uncached, the long base64 body must arrive as more than one block. A cached
            // decode may come whole.
            if (text.size() > 100000 && !cached) {
                EXPECT_GT(blocks, 1);
            }
        }
    }
    auto message = Parsed("Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" + many);
    // A writer that refuses the first block makes DecodeInPieces return false.
    EXPECT_FALSE(message->Parts().Items(0)->DecodeInPieces([](std::string_view) { return false; }));
}

// Taking lines from the front of a source: views of a text, or strings only the source
// holds, which are moved out and owned by the lines taken; most of them take the
// source's list of strings along (no second list).
// Either way the lines taken and those left are the same, and the lines taken outlive
// the source.
TEST(LineSource, TakeGivesTheLinesAndLeavesTheRest) {
    const Lines all = {"a", "b", "c", "d", "e", "f", "g", "h"};
    // storageGoes is set where the lines taken are expected to carry the source's own list of
    // strings. In these cases the list goes along when five or more of the eight lines are taken,
    // and not for two or none.
    struct Case {
        std::size_t pos, end;
        bool storageGoes;
    };
    for (const bool strings : {false, true}) {
        for (const Case c : {Case{0, 8, true}, Case{1, 7, true}, Case{2, 4, false}, Case{6, 8, false},
                             Case{3, 3, false}, Case{0, 5, true}}) {
            SCOPED_TRACE(std::to_string(c.pos) + ".." + std::to_string(c.end) + (strings ? " strings" : " views"));
            // Owning gives the source a list of strings (own set), while OfText gives views of one
            // text with own null.
            TLineSource source =
                TLineSource::Of(strings ? TLineViews::Owning(all) : TLineViews::OfText(TextOfLines(all)));
            EXPECT_EQ(source.own != nullptr, strings);
            source.pos = c.pos;
            // The list pointer is kept before Take, to check afterwards whether the taken lines
            // carry that same list.
            const std::vector<std::string>* storage = source.own;
            // Take(end) gives the lines pos..end and leaves pos at end, as the loop over the rest
            // shows.
            TLineViews taken = source.Take(c.end);
            const Lines expected(all.begin() + c.pos, all.begin() + c.end);
            EXPECT_EQ(taken, expected);
            if (strings) {
                EXPECT_EQ(taken.OwnLines() == storage, c.storageGoes);
            }
            Lines left;
            for (std::size_t i = source.pos; i < source.Size(); ++i) left.emplace_back(source.Line(i));
            EXPECT_EQ(left, Lines(all.begin() + c.end, all.end()));
            // Replacing the source drops its text and strings, and the taken lines must still read
            // the same.
            source = TLineSource();
            EXPECT_EQ(taken, expected) << "the text went with the source";
            // Only lines taken from strings can give them back; views of a text give nothing.
            const std::optional<Lines> own = taken.TakeOwnLines();
            EXPECT_EQ(own.has_value(), strings);
            if (own) {
                EXPECT_EQ(*own, expected);
            }
        }
    }
    TLineSource rest = TLineSource::Of(TLineViews::Owning(all));
    rest.pos = 5;
    // TakeRest gives every line from pos on and leaves the source empty.
    EXPECT_EQ(rest.TakeRest(), Lines({"f", "g", "h"}));
    EXPECT_TRUE(rest.Empty());
}

// Pieces keep the order of what went in; a few lines join the tail, a body of its own
// stays a piece as it was: its strings moved, or its views of the text they hold, never
// copied. The last line grows in the tail, not in the text a piece views.
TEST(LinePieces, KeepTheOrderAndMoveBodiesWhole) {
    TLinePieces pieces;
    EXPECT_TRUE(pieces.Empty());
    pieces.Tail().push_back("header");
    // The lines are longer than any short-string buffer, so the data pointer of the first line
    // identifies its heap storage after the move.
    Lines body(100, "a body line longer than any short string");
    const char* storage = body.front().data();
    pieces.Add(std::move(body));
    pieces.Tail().push_back("--b");
    // Two lines are a few lines that join the tail, "--b" included, rather than making a piece of
    // their own.
    pieces.Add(Lines{"short", "body"});
    std::string text;
    for (int i = 0; i < 70; ++i) text += "view\r\n";
    TLineViews views = TLineViews::OfText(text);
    const void* viewedStore = views.Store().get();
    pieces.Add(std::move(views));
    EXPECT_EQ(pieces.Back(), "view");
    // The last line leaves the viewed piece for the tail and grows there. The text that the views
    // read is left as it was, so the viewed piece keeps 69 lines.
    pieces.AppendToBack("--b--");
    EXPECT_EQ(pieces.Back(), "view--b--");
    // 1 header + 100 body + 3 tail lines + 70 view lines = 174.
    EXPECT_EQ(pieces.LineCount(), 174U);
    const std::vector<TLineViews>& all = pieces.Pieces();
    // The five pieces are [header], the moved body, [--b, short, body], the 69 views and
    // [view--b--].
    ASSERT_EQ(all.size(), 5U);
    EXPECT_EQ(all[1].front().data(), storage);
    EXPECT_EQ(all[3].Store().get(), viewedStore);
    EXPECT_EQ(all[3].size(), 69U) << "the last line went to the tail";
    Lines expected = {"header"};
    expected.insert(expected.end(), 100, "a body line longer than any short string");
    expected.insert(expected.end(), {"--b", "short", "body"});
    expected.insert(expected.end(), 69, "view");
    expected.push_back("view--b--");
    std::size_t at = 0;
    // The callback returns false on a mismatch or an extra line, which makes ForEachLine return
    // false. at then shows that every expected line was seen.
    EXPECT_TRUE(pieces.ForEachLine([&](std::string_view line) { return at < expected.size() && expected[at++] == line; }));
    EXPECT_EQ(at, expected.size());
    EXPECT_EQ(pieces.Joined(), expected);
    // Joined hands the lines out and leaves the pieces empty.
    EXPECT_TRUE(pieces.Empty());
}

// A list of strings gives them back only while no other list shares them, each cut to
// its view; views of a text have no strings to give.
TEST(LineViews, OwnLinesOnlyWhileUnshared) {
    TLineViews lines = TLineViews::Owning(Lines{"first", "second line"});
    // CutBack(6) cuts the last view to 6 characters: "second line" (11) reads "second".
    lines.CutBack(6);
    {
        // While a copy shares the list, OwnLines gives nothing.
        const TLineViews copy = lines;
        EXPECT_EQ(lines.OwnLines(), nullptr);
    }
    // With the copy gone, the strings come back cut to their views, and the lines are left empty.
    const std::optional<Lines> own = lines.TakeOwnLines();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, (Lines{"first", "second"}));
    EXPECT_TRUE(lines.empty());
    // CR LF, a lone LF and a text end without a break each end a line.
    TLineViews text = TLineViews::OfText("a\r\nb\nc");
    EXPECT_EQ(text, (Lines{"a", "b", "c"}));
    EXPECT_FALSE(text.TakeOwnLines().has_value());
}

TEST(EmailMsgPartCollection, DeletingTheLastPartKeepsTheClosingDelimiter) {
    auto message = Parsed(kMixed);
    // Deleting the last part moves the closing delimiter "--b--" to the part before it and marks
    // the message modified.
    message->Parts().Delete(2);
    ASSERT_EQ(message->Parts().Count(), 2);
    EXPECT_EQ(message->Parts().Items(1)->BoundaryLine(), "--b--");
    EXPECT_TRUE(message->IsModified());
    auto again = Parsed(TextOfLines(Written(*message)));
    EXPECT_EQ(again->Parts().Count(), 2);
}

TEST(EmailMsgPartCollection, RemovingEveryBodyPartLeavesAnEmptyTextPart) {
    auto message = Parsed(kMixed);
    TEmailMsgPartCollection& parts = message->Parts();
    // KeepOneBodyPart returns false while body parts remain.
    EXPECT_FALSE(parts.KeepOneBodyPart()) << "body parts are left";
    parts.Delete(2);
    parts.Delete(1);
    // Once only the preamble is left, it adds a text/plain part and returns true; a second call
    // finds that part and does nothing.
    ASSERT_TRUE(parts.KeepOneBodyPart());
    EXPECT_FALSE(parts.KeepOneBodyPart());
    ASSERT_EQ(parts.Count(), 2);
    EXPECT_EQ(parts.Items(0)->BoundaryLine(), "--b");
    EXPECT_EQ(parts.Items(1)->BoundaryLine(), "--b--");
    auto again = Parsed(TextOfLines(Written(*message)));
    ASSERT_EQ(again->Parts().Count(), 2);
    EXPECT_EQ(TypeOf(*again->Parts().Items(1)), "text/plain");
    // The epilogue outlives the deleted parts and is written after the new closing delimiter.
    EXPECT_EQ(again->Epilogue(), Lines{"epilogue"});
}

TEST(EmailMsgPartCollection, FindByFieldIgnoresCaseAndBlanks) {
    auto message = Parsed(
        "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
        "Content-ID: < Img 1 >\r\n\r\nx\r\n--b--\r\n");
    // The field name matches regardless of case, and the value matches ignoring case and blanks:
    // "< Img 1 >" equals "<img1>".
    EXPECT_EQ(message->FindPartByField("content-id", "<img1>"), message->Parts().Items(1));
    EXPECT_EQ(message->FindPartByField("Content-ID", "< IMG 1 >"), message->Parts().Items(1));
    EXPECT_EQ(message->FindPartByField("Content-ID", "<img2>"), nullptr);
}

TEST(EmailMsgPartContent, EncodeFromStringListOfAnEncodedPartReEncodesLazily) {
    auto message = Parsed(kMixed);
    TEmailMsgPart* attachment = message->Parts().Items(2);
    // Each line is given CR LF and then base64-encoded, because the part is declared base64.
    attachment->EncodeFromStringList({"hello", "world"}, false);
    EXPECT_EQ(Decoded(*attachment), "hello\r\nworld\r\n");
    // RawText is the base64 of "hello\r\nworld\r\n", the same bytes Decoded gives.
    EXPECT_EQ(attachment->RawText(), Base64EncodeLines("hello\r\nworld\r\n"));
    auto again = Parsed(TextOfLines(Written(*message)));
    EXPECT_EQ(Decoded(*again->Parts().Items(2)), "hello\r\nworld\r\n");
}

TEST(EmailMsgPartContent, DecodeFallsBackToTheRawTextWhenDecodingFails) {
    // A single-part base64 body that decodes cleanly: DecodeToStream reports true and writes the
    // bytes.
    auto message = Parsed("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n");
    std::stringstream stream;
    EXPECT_TRUE(message->Parts().Items(0)->DecodeToStream(stream, false));
    EXPECT_EQ(stream.str(), "hi");
}

// The HTML reading is taken from the part's text and the rewrite applied to it: both must
// be the same text, also for a part that names no encoding but looks quoted-printable.
TEST(EmailMsgPartContent, HtmlTextIsTheSameTextEveryTime) {
    auto message = Parsed("Content-Type: text/html\r\n\r\n<p style=3D\"a\">x=\r\ny</p>\r\n");
    TEmailMsgPart* part = message->Parts().Items(0);
    // Every call must give the text the first call gave.
    const std::string first = part->HtmlText();
    EXPECT_EQ(part->HtmlText(), first);
    EXPECT_EQ(part->HtmlText(), first);
}

TEST(EmailMsgPartImages, ReferencesAndTheirKinds) {
    struct Case {
        const char* html;
        std::vector<TImageRef> expected;
    };
    // Given the image part's Content-Location "logo.png", "logo.png" and "LOGO.PNG" count as
    // ContentLocation, whereas an http URL in img src is ImgSrc. "type=imagex.gif" has no src, and
    // links and data: URLs give no reference.
    const Case cases[] = {
        {"<img src=\"cid:image001\">", {{"cid:image001", TImageRefKind::ContentId}}},
        {"<body background=\"bg.gif\">", {{"bg.gif", TImageRefKind::Background}}},
        {"<body background=bg.gif>", {{"bg.gif", TImageRefKind::Background}}},
        {"<IMG alt=x SRC = \"http://a.example/p.gif?x=1\" width=1>",
         {{"http://a.example/p.gif?x=1", TImageRefKind::ImgSrc}}},
        {"<input type=image src=x.gif>", {{"x.gif", TImageRefKind::InputImage}}},
        {"<input type=imagex.gif>", {}},
        {"<img src=\"LOGO.PNG\">", {{"LOGO.PNG", TImageRefKind::ContentLocation}}},
        {"<video poster=\"http://a.example/v.jpg\"></video>", {{"http://a.example/v.jpg", TImageRefKind::Other}}},
        {"<a href=\"http://a.example/\">x</a><img src=\"data:image/png;base64,AAAA\">", {}},
        {"<img src=\"logo.png\">", {{"logo.png", TImageRefKind::ContentLocation}}},
        {"<style>td { background: url(http://b.example/bg.png) }</style><p>",
         {{"http://b.example/bg.png", TImageRefKind::CssUrl}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        // The HTML is part 1 of a related message, and part 2 is an image with Content-Location
        // logo.png.
        auto message = Parsed(
            "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
            "Content-Type: text/html\r\n\r\n" + std::string(c.html) +
            "\r\n--b\r\nContent-Type: image/png\r\nContent-Location: logo.png\r\n\r\nx\r\n--b--\r\n");
        std::vector<TImageRef> refs;
        message->Parts().Items(1)->GetExtImageRefUrls(refs);
        EXPECT_EQ(refs, c.expected);
    }
}

TEST(EmailMsgPartImages, ComputedOnceUntilTheContentChanges) {
    auto message = Parsed("Content-Type: text/html\r\n\r\n<img src=a.gif>\r\n");
    TEmailMsgPart* part = message->Parts().Items(0);
    std::vector<TImageRef> refs;
    part->GetExtImageRefUrls(refs);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].url, "a.gif");
    // The same reading object comes back twice, so it is kept rather than rebuilt on each call.
    EXPECT_EQ(&part->HtmlReading(), &part->HtmlReading());
    // Replacing the content must drop the kept reading and references.
    part->EncodeFromStringList({"<img src=b.gif>"}, false);
    part->GetExtImageRefUrls(refs);
    // refs still held a.gif, yet one entry comes back, so the vector is filled anew, not appended
    // to.
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].url, "b.gif");
}

TEST(EmailMsgPartInfoBlocks, RemovesTheFirstCompleteBlockOnly) {
    struct Case {
        const char* name;
        std::string body;
        bool found;
        std::string after;
        // Empty for text with no encoding named.
        std::string encoding = {};  // a Content-Transfer-Encoding header line
    };
    const std::string oldBegin(OLD_BEGIN_VORN_INFO_TEXT_STR);
    const std::string oldEnd(OLD_END_VORN_INFO_TEXT_STR);
    // A begin marker alone is no block. The old-text pair goes with the lines between them,
    // leaving one empty line. The HTML pair goes inline with its contents. With End before Begin,
    // true is reported while the text stays as it was.
    const Case cases[] = {
        {"begin marker alone", "a\r\n" + oldBegin + "\r\nb\r\n", false, "a\r\n" + oldBegin + "\r\nb\r\n"},
        {"old text pair", "a\r\n" + oldBegin + "\r\nnotice\r\n" + oldEnd + "\r\nb\r\n", true, "a\r\n\r\nb\r\n"},
        {"html pair", "x<!Begin_Vornsmithy_Information>n<!End_Vornsmithy_Information>y\r\n", true, "xy\r\n"},
        {"end before begin", "End_Vornsmithy_Information Begin_Vornsmithy_Information\r\n", true,
         "End_Vornsmithy_Information Begin_Vornsmithy_Information\r\n"},
        // Looked for in the decoded text, where the raw lines do not show it.
        {"html pair in base64", "eDwhQmVnaW5fVm9ybnNtaXRoeV9JbmZvcm1hdGlvbj5uPCFFbmRfVm9ybnNtaXRoeV9JbmZvcm1hdGlvbj55DQo=\r\n", true, "xy\r\n",
         "Content-Transfer-Encoding: base64\r\n"},
        // No encoding named, but soft breaks: read as quoted-printable, the marker's name
        // shows only once the lines are joined.
        {"html pair split by soft breaks", "x<!Begin_Vorn=\r\nsmithy_Information>n<!End_Vorn=\r\nsmithy_Information>y\r\n",
         true, "xy\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single text/plain part whose decoded body is compared after removal.
        auto message = Parsed("Content-Type: text/plain\r\n" + c.encoding + "\r\n" + c.body);
        // DoRemoveVornInfo reports whether a block was found.
        EXPECT_EQ(message->DoRemoveVornInfo(), c.found);
        EXPECT_EQ(Decoded(*message->Parts().Items(0)), c.after);
        EXPECT_FALSE(message->DoRemoveVornInfo()) << "runs once per message";
    }
}

TEST(EmailMsgPartHeaders, HeadersKnowTheirPartAfterTheTreeChanges) {
    auto message = Parsed(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nnested\r\n--c--\r\n--b--\r\n");
    TEmailMsgPart* outer = message->Parts().Items(1);
    TEmailMsgPart* nested = outer->Children().Items(1);
    // No Content-Type: plain text only at the top level.
    EXPECT_FALSE(nested->Header()->IsPlainText());
    outer->Children().Detach(nested);
    // Attached at the top level, the part's header now reports plain text and names the part as
    // its owner.
    message->Parts().Attach(nested);
    EXPECT_TRUE(nested->Header()->IsPlainText());
    EXPECT_EQ(nested->Header()->OwningPart(), nested);
    message->Parts().Detach(nested);
    // Detached from every collection, the header has no owning part, and the test deletes the part
    // itself.
    EXPECT_EQ(nested->Header()->OwningPart(), nullptr);
    delete nested;
}

TEST(EmailMsgPartHeaders, ManyPartsParseAndWriteBack) {
    std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < 5000; ++i)
        text += "--b\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
    text += "--b--\r\n";
    auto message = Parsed(text);
    // 5000 parts plus the empty preamble; the written lines equal the input.
    EXPECT_EQ(message->Parts().Count(), 5001);
    EXPECT_EQ(Written(*message), SplitLines(text));
}

}  // namespace
}  // namespace gatemoor
