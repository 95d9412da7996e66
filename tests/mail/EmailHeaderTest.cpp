/*
 * Tests TEmailHeader's parsing, field lookup, parameters, boundary, content-type and disposition
 * answers, file names and transfer encoding. Headers come from Parsed, which builds a header
 * without owner, or from TTestOwner, which implements THeaderOwner with a registry, a modified
 * counter and a deque of (header, depth) entries. The addresses of those entries are handed out as
 * TEmailMsgPart pointers, and the header reaches its main header, its part and its enclosing part
 * only through these overrides. Disposition and content-type answers depend on the main header and
 * the part tree, so those tests build owners that hold several headers. The corpus test splits
 * each mail file into lines, recurses into multipart bodies by boundary, runs every query on each
 * block and checks that saving and reloading keeps every field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mail/EmailHeader.h"
#include "mail/HeaderOwner.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

// A message stand-in: a header registry it frees, a modified count, and a part tree
// given as a pre-order list of (header, depth). Parts are only addresses to the header,
// which asks the owner about them.
class TTestOwner : public THeaderOwner {
public:
    // Swaps the registry out before deleting. Deleting a header removes it from the registry (the
    // owner test checks this), so that removal hits an empty vector and not the one being looped
    // over, whose iterators it would invalidate.
    ~TTestOwner() override {
        std::vector<TEmailHeader*> headers;
        headers.swap(registry_);
        for (TEmailHeader* header : headers)
            delete header;
    }

    // A header owned (and freed) by this owner; the first one is the main header.
    TEmailHeader& NewHeader(const Lines& block = {}) {
        // Building a header with this owner registers it, as the owner test checks right after
        // new, so NewHeader does not push it into the registry itself.
        auto* header = new TEmailHeader(this);
        // The first header created becomes the main header whatever it holds, so tests that need a
        // main header create it first.
        if (main_ == nullptr) main_ = header;
        // LoadFromLines consumes the lines it parses (the parse test shows the block and its
        // separator removed), so a copy is parsed and the caller's block is left as given.
        Lines lines = block;
        // An empty block is not loaded and leaves a header with no fields; a failed load is
        // ignored.
        if (!lines.empty()) (void)header->LoadFromLines(lines);
        return *header;
    }
    // Parts must be added in pre-order walk order with depth 0 for top-level parts, because
    // EnclosingHeader searches backwards through this order.
    TEmailMsgPart* AddPart(const TEmailHeader& header, int depth) {
        parts_.push_back({&header, depth});
        // Returns the address of the deque entry itself, reinterpreted as a part; push_back on a
        // deque keeps earlier entries at their addresses, so the pointer stays valid as more parts
        // are added.
        return PartAt(parts_.size() - 1);
    }
    // True only if the header appears exactly once; a header listed twice would read as
    // unregistered.
    [[nodiscard]] bool Registered(const TEmailHeader* header) const {
        return std::count(registry_.begin(), registry_.end(), header) == 1;
    }
    // Counts MarkModified calls. Tests reset it to 0 after loading and then compare it with the
    // number of changes they expect.
    int modified = 0;

    const TEmailHeader* MainHeader() const override { return main_; }
    // Ignores a header that is already present, so registering twice leaves a single entry.
    void RegisterHeader(TEmailHeader& header) override {
        if (!Registered(&header)) registry_.push_back(&header);
    }
    // std::erase removes every copy of the pointer, not just the first.
    void UnregisterHeader(TEmailHeader& header) override { std::erase(registry_, &header); }
    void MarkModified() override { ++modified; }
    // Visits parts in insertion order and stops at the first visit that returns false. A header
    // shared by two parts, as in the owner test, is therefore met first at its earlier part.
    void WalkParts(const TPartVisitor& visit) const override {
        for (std::size_t i = 0; i < parts_.size(); ++i)
            if (!visit(*PartAt(i), parts_[i].header)) return;
    }
    // Casts back to the TPart the pointer came from; only pointers returned by AddPart or
    // WalkParts may be passed.
    int PartDepth(const TEmailMsgPart& part) const override {
        return reinterpret_cast<const TPart&>(part).depth;
    }
    // The header of the nearest part before it in the walk that lies one level up.
    const TEmailHeader* EnclosingHeader(const TEmailMsgPart& part) const override {
        // Finds the entry by address, then walks back to the nearest earlier entry with a smaller
        // depth. With (digest,0),(entry,1),(typed,1),(mixedEntry,0): for typed at index 2 the walk
        // passes entry, whose depth 1 is not smaller, and returns the digest's header. For
        // mixedEntry no earlier depth is below 0, so main_ is returned.
        const auto* entry = reinterpret_cast<const TPart*>(&part);
        // If the part is not found, i ends at the size and the backwards walk covers every entry.
        std::size_t i = 0;
        while (i < parts_.size() && &parts_[i] != entry) ++i;
        // i-- > 0 tests before it decrements, so the loop visits i-1 down to 0 and stops without
        // wrapping the unsigned index.
        while (i-- > 0)
            if (parts_[i].depth < entry->depth) return parts_[i].header;
        return main_;
    }

private:
    struct TPart {
        const TEmailHeader* header;
        int depth;
    };
    // The const_cast is needed because this method is const while the interface hands out
    // non-const part pointers.
    TEmailMsgPart* PartAt(std::size_t i) const {
        return reinterpret_cast<TEmailMsgPart*>(const_cast<TPart*>(&parts_[i]));
    }

    // Owns every registered header; the destructor deletes them.
    std::vector<TEmailHeader*> registry_;
    const TEmailHeader* main_ = nullptr;
    // A deque and not a vector, because appending at the end keeps the addresses of existing
    // entries, and those addresses are the parts' identities.
    std::deque<TPart> parts_;  // stable addresses
};

// A header without owner loaded from one block.
std::unique_ptr<TEmailHeader> Parsed(Lines block) {
    // Built without owner, so there is no main header and no part: the header answers from its own
    // fields alone.
    auto header = std::make_unique<TEmailHeader>();
    (void)header->LoadFromLines(block);
    return header;
}

// GetField clears its output on a miss (the lookup test shows this), so a missing field gives an
// empty string. Passing true for unfold asks for the folded lines joined.
std::string Field(const TEmailHeader& header, std::string_view name, bool unfold = false) {
    std::string value;
    (void)header.GetField(name, value, unfold);
    return value;
}

std::string Decoded(const TEmailHeader& header, std::string_view name) {
    std::string value;
    (void)header.GetDecodedField(name, value);
    return value;
}

// The file-type answers the screening layer would give, for the types these tests use.
// The header asks the machine's file-type database; these tests rely only on answers
// that database gives everywhere (the screening pins them in its own table).
class FileTypeQueries : public ::testing::Test {};

// ---- parsing and writing ------------------------------------------------------------

TEST(EmailHeaderParse, UnfoldsOneWhiteSpaceCharacterPerFold) {
    // Each fold removes the line break and exactly one blank after it: one space or one tab leaves
    // no blank, two spaces leave one. The raw value keeps CR LF and the continuation line as
    // written, and saving gives back the original three lines.
    struct {
        const char* name;
        const char* continuation;
        const char* decoded;
    } const cases[] = {
        {"one blank", " World", "HelloWorld"},
        {"two blanks", "  World", "Hello World"},
        {"tab", "\tWorld", "HelloWorld"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The To line follows so that the continuation is not the last line of the block.
        const Lines block = {"Subject: Hello", c.continuation, "To: a@b"};
        auto header = Parsed(block);
        EXPECT_EQ(Decoded(*header, "subject"), c.decoded);
        EXPECT_EQ(Field(*header, "Subject"), std::string("Hello\r\n") + c.continuation);
        Lines saved;
        header->SaveToLines(saved);
        EXPECT_EQ(saved, block);
    }
}

TEST(EmailHeaderParse, JoinsEveryContinuationLine) {
    // Both continuation lines, one starting with a tab and one with a space, belong to
    // Content-Type, so only two fields exist. Unfolding drops the single blank of each fold, so no
    // blank is left after either ';'.
    auto header = Parsed({"Content-Type: multipart/mixed;", "\tboundary=\"b1\";", " x=y", "A: 1"});
    EXPECT_EQ(header->FieldCount(), 2);
    EXPECT_EQ(Field(*header, "Content-Type", true), "multipart/mixed;boundary=\"b1\";x=y");
    // GetBoundary returns the delimiter as it appears in the body: the boundary value with '--' in
    // front.
    EXPECT_EQ(header->GetBoundary(), "--b1");
}

TEST(EmailHeaderParse, TakesTheBlockAndItsSeparatorOnly) {
    TEmailHeader header;
    // Leading empty lines are skipped. The first empty line after the fields ends the block and is
    // consumed with it, so only the body and its trailing empty line remain.
    Lines lines = {"", "", "From: a@b", "Subject:  x  ", "", "body", ""};
    EXPECT_TRUE(header.LoadFromLines(lines));
    EXPECT_EQ(lines, (Lines{"body", ""}));
    EXPECT_EQ(header.FieldCount(), 2);
    // Blanks around a value are trimmed, so '  x  ' reads back as 'x'.
    EXPECT_EQ(header.FieldValue(1), "x");
}

TEST(EmailHeaderParse, FailsOnEmptyBlocksAndLinesWithoutColon) {
    TEmailHeader header;
    Lines empty;
    EXPECT_FALSE(header.LoadFromLines(empty));

    // A block of only empty lines also fails, yet its lines are still consumed.
    Lines onlyEmpty = {"", "", ""};
    EXPECT_FALSE(header.LoadFromLines(onlyEmpty));
    EXPECT_TRUE(onlyEmpty.empty());

    // A line without a colon makes the load fail, but the fields around it are kept: From and To
    // remain and the bad line is dropped.
    Lines noColon = {"From: a", "garbage", "To: b"};
    EXPECT_FALSE(header.LoadFromLines(noColon));
    EXPECT_EQ(header.FieldCount(), 2);
    EXPECT_EQ(Field(header, "To"), "b");
}

TEST(EmailHeaderParse, KeepsNamesAsWrittenYetFindsThem) {
    // The stored name keeps its blank before the colon. Lookup ignores case, surrounding blanks
    // and a trailing colon, and with duplicate names the first index wins. A field with an empty
    // value still counts.
    auto header = Parsed({"Subject : spaced", "X-A: 1", "x-a: 2", "Empty:"});
    EXPECT_EQ(header->FieldName(0), "Subject ");
    EXPECT_EQ(header->IndexOfField("SUBJECT"), 0);
    EXPECT_EQ(header->IndexOfField(" x-A: "), 1);  // the first of duplicates
    EXPECT_EQ(header->IndexOfField("Empty"), 3);
    EXPECT_EQ(header->IndexOfField("Missing"), -1);
    std::string value = "stale";
    // A failed GetField clears the output and does not leave the old value.
    EXPECT_FALSE(header->GetField("Missing", value));
    EXPECT_EQ(value, "");
    Lines saved;
    header->SaveToLines(saved);
    // An empty value is written back with one blank after the colon.
    EXPECT_EQ(saved, (Lines{"Subject : spaced", "X-A: 1", "x-a: 2", "Empty: "}));
}

TEST(EmailHeaderParse, WritesAnMboxFromLineBackAsItCame) {
    // An mbox separator line at the top is not counted as a field, so Subject is index 0. Saving
    // puts that line back unchanged in front, while the changed Subject is written with ': '.
    const Lines block = {"From jamis@example.com Thu Feb 22 11:20:31 2007", "Subject:x",
                         "To: b"};
    auto header = Parsed(block);
    EXPECT_EQ(header->FieldCount(), 2);
    EXPECT_EQ(header->IndexOfField("Subject"), 0);
    header->SetField("Subject", "y");
    Lines saved;
    header->SaveToLines(saved);
    EXPECT_EQ(saved, (Lines{block[0], "Subject: y", "To: b"}));
}

TEST(EmailHeaderParse, FieldValueStopsAtTheFirstSemicolon) {
    // GetFieldValue takes the trimmed text before the first ';'. The decoded variant decodes first
    // and expects the whole result 'b;c', so a ';' that comes out of the encoded word does not cut
    // the value.
    auto header = Parsed({"Content-Type: Text/Plain ; charset=x", "X: =?a?Q?b=3Bc?=; d"});
    std::string value;
    EXPECT_TRUE(header->GetFieldValue("content-type", value));
    EXPECT_EQ(value, "Text/Plain");
    EXPECT_TRUE(header->GetDecodedFieldValue("X", value));
    EXPECT_EQ(value, "b;c");
    EXPECT_FALSE(header->GetFieldValue("Missing", value));
    EXPECT_EQ(value, "");
}

// ---- SetField -----------------------------------------------------------------------

// The decoded answers are kept: a question asked again in other words (case, blanks,
// a ':') gets the same answer, the three kinds of question never answer for each other,
// and a change of the fields is seen by every wording.
TEST(EmailHeaderParse, KeptDecodedAnswersFollowEveryWordingAndChange) {
    // The quoted Name holds a ';', so every wording also checks that parameter lookup respects
    // quotes.
    auto header = Parsed({"Content-Type: Text/Plain; Name=\"a;b.txt\"; charset=x",
                          "Subject: =?utf-8?Q?hi?="});
    // Each lambda starts its output as 'stale' and prefixes a failure with 'absent:'. 'absent:'
    // alone therefore means the lookup failed and cleared the output.
    const auto field = [&](std::string_view name) {
        std::string value = "stale";
        return header->GetDecodedField(name, value) ? value : "absent:" + value;
    };
    const auto fieldValue = [&](std::string_view name) {
        std::string value = "stale";
        return header->GetDecodedFieldValue(name, value) ? value : "absent:" + value;
    };
    const auto param = [&](std::string_view name, std::string_view parameter) {
        std::string value = "stale";
        return header->GetDecodedParam(name, parameter, value) ? value : "absent:" + value;
    };
    const auto ask = [&](const std::string& type, const std::string& typeValue,
                         const std::string& name, const std::string& charset) {
        // Plain, lower-case, upper-case with blanks, and trailing-colon wordings. The plain one is
        // asked again last, so a repeated question is served from any kept answer.
        for (const std::string_view wording : {"Content-Type", "content-type", " CONTENT-TYPE ",
                                               "Content-Type:", "Content-Type"}) {
            SCOPED_TRACE(wording);
            EXPECT_EQ(field(wording), type);
            EXPECT_EQ(fieldValue(wording), typeValue);
            EXPECT_EQ(param(wording, "Name"), name);
            EXPECT_EQ(param(wording, "NAME"), name);
            EXPECT_EQ(param(wording, "charset"), charset);
            EXPECT_EQ(param(wording, "missing"), "absent:");
        }
    };
    ask("Text/Plain; Name=\"a;b.txt\"; charset=x", "Text/Plain", "a;b.txt", "x");
    EXPECT_EQ(field("Subject"), "hi");
    EXPECT_EQ(field("Missing"), "absent:");
    EXPECT_EQ(fieldValue("Subject"), "hi");
    // After SetField every wording must see the new value, so no kept answer may survive the
    // change; charset is now absent.
    header->SetField("Content-Type", "text/html; name=c.htm");
    ask("text/html; name=c.htm", "text/html", "c.htm", "absent:");
    // An empty value removes the field (see SetsAddsAndRemoves), so all three kinds of question
    // fail.
    header->SetField("Content-Type", "");
    ask("absent:", "absent:", "absent:", "absent:");
}

TEST(EmailHeaderSetField, SetsAddsAndRemoves) {
    TTestOwner owner;
    TEmailHeader& header = owner.NewHeader({"X-Test: 1", "Subject: s"});
    // Reset so that only the calls below are counted.
    owner.modified = 0;

    // Setting an absent field to empty returns false, adds nothing and marks nothing.
    EXPECT_FALSE(header.SetField("X-Other", ""));
    EXPECT_EQ(header.FieldCount(), 2);
    EXPECT_EQ(owner.modified, 0);

    // Setting a field to its current value returns true but does not mark the owner modified; the
    // name matches regardless of case.
    EXPECT_TRUE(header.SetField("x-test", "1"));  // unchanged value
    EXPECT_EQ(owner.modified, 0);

    // An empty value removes an existing field, returns true and counts as one change.
    EXPECT_TRUE(header.SetField("X-Test", ""));
    EXPECT_EQ(header.IndexOfField("X-Test"), -1);
    EXPECT_EQ(owner.modified, 1);

    // A trailing colon on the name is dropped and a trailing CR LF on the value is stripped before
    // storing.
    EXPECT_TRUE(header.SetField("Subject:", "a\r\n"));
    EXPECT_EQ(header.FieldCount(), 1);
    EXPECT_EQ(header.FieldName(0), "Subject");
    EXPECT_EQ(header.FieldValue(0), "a");
    EXPECT_EQ(owner.modified, 2);

    // A new field returns false, since true means an existing field was found, but it is still
    // appended at the end and counted as a change.
    EXPECT_FALSE(header.SetField("New:", "v\r\n"));
    EXPECT_EQ(header.FieldName(1), "New");
    EXPECT_EQ(header.FieldValue(1), "v");
    EXPECT_EQ(owner.modified, 3);

    // Clear counts as one more change.
    header.Clear();
    EXPECT_EQ(header.FieldCount(), 0);
    EXPECT_EQ(owner.modified, 4);
}

// ---- parameters ---------------------------------------------------------------------

TEST(EmailHeaderParams, GetParamFindsOnlyWellFormedPieces) {
    // A parameter matches only as name= directly, in any case, at the start of a ';' piece. Blanks
    // around '=', an empty or empty-quoted value, or a longer name ending in it do not match.
    // Inside quotes a ';' does not end the value; a quote that does not open the value is an
    // ordinary character; an unclosed quote runs to the next ';'.
    struct {
        const char* name;
        const char* value;
        bool found;
        const char* param;
    } const cases[] = {
        {"quoted", "attachment; filename=\"a.exe\"", true, "a.exe"},
        {"unquoted", "attachment;filename=a.exe", true, "a.exe"},
        {"name case", "attachment; FILENAME=a.exe", true, "a.exe"},
        {"blanks around equals", "attachment; filename = a.exe", false, ""},
        {"empty", "attachment; filename=", false, ""},
        {"empty quotes", "attachment; filename=\"\"", false, ""},
        {"absent", "attachment; size=3", false, ""},
        {"other parameter containing the name", "attachment; xfilename=a", false, ""},
        // A ';' inside quotes does not end the value ("a.txt;.exe" is an .exe).
        {"quoted semicolon", "attachment; filename=\"a.txt;.exe\"; size=1", true, "a.txt;.exe"},
        {"stray quote is a character", "attachment; filename=a\"b; size=1", true, "a\"b"},
        {"unclosed quote", "attachment; filename=\"ab; size=1", true, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = Parsed({std::string("Content-Disposition: ") + c.value});
        // Starting from 'stale' checks that a miss clears the output.
        std::string value = "stale";
        EXPECT_EQ(header->GetParam("content-disposition", "filename", value), c.found);
        EXPECT_EQ(value, c.param);
    }
}

TEST(EmailHeaderParams, FoldedAndEncodedParams) {
    // The quoted name spans a fold. Read raw it keeps CR LF and both blanks; unfolded it keeps one
    // blank, since a fold drops the line break and one blank.
    auto header =
        Parsed({"Content-Type: application/pdf; name=\"long", "  name.pdf\"; x=\"=?a?Q?r=E9?=\""});
    std::string value;
    EXPECT_TRUE(header->GetParam("Content-Type", "name", value));
    EXPECT_EQ(value, "long\r\n  name.pdf");
    EXPECT_TRUE(header->GetParam("Content-Type", "name", value, true));
    EXPECT_EQ(value, "long name.pdf");
    // The quotes are stripped and the encoded word decoded; the expected value is the single
    // decoded byte as it is.
    EXPECT_TRUE(header->GetDecodedParam("Content-Type", "x", value));
    EXPECT_EQ(value, "r\xE9");
}

TEST(EmailHeaderParams, SetParamRewritesTheDecodedField) {
    // SetParam rewrites the field from its decoded, unfolded form, with pieces joined by '; '. An
    // existing parameter is replaced in place under the caller's spelling, and an empty value
    // removes it. A new one is appended unquoted, even with a blank, unless the value holds ';'.
    // Parameters left alone keep their quotes.
    struct {
        const char* name;
        const char* before;
        const char* param;
        const char* value;
        const char* after;
    } const cases[] = {
        {"append unquoted", "text/plain; charset=\"x\"", "boundary", "q r",
         "text/plain; charset=\"x\"; boundary=q r"},
        {"replace keeps caller's spelling", "text/plain; CHARSET=x; a=b", "Charset", "y",
         "text/plain; Charset=y; a=b"},
        {"remove", "text/plain; charset=x; a=b", "charset", "", "text/plain; a=b"},
        {"semicolon gets quotes", "text/plain", "name", "a;b.exe", "text/plain; name=\"a;b.exe\""},
        {"encoded words are decoded", "text/plain; x==?a?Q?y?=", "a", "b", "text/plain; x=y; a=b"},
        {"folds are unfolded", "text/plain;\r\n\tcharset=x", "a", "b",
         "text/plain; charset=x; a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEmailHeader header;
        header.SetField("Content-Type", c.before);
        EXPECT_TRUE(header.SetParam("Content-Type", c.param, c.value));
        EXPECT_EQ(Field(header, "Content-Type"), c.after);
        std::string readBack;
        // Reading back must give the value just set; an empty value means removed, so GetParam
        // fails and clears the output.
        EXPECT_EQ(header.GetParam("Content-Type", c.param, readBack), *c.value != '\0');
        EXPECT_EQ(readBack, c.value);
    }
    TEmailHeader header;
    // SetParam on a missing field fails and does not create the field.
    EXPECT_FALSE(header.SetParam("Content-Type", "boundary", "x"));
    EXPECT_EQ(header.FieldCount(), 0);
}

// ---- boundary -----------------------------------------------------------------------

TEST(EmailHeaderBoundary, ReadsTheBoundaryParameter) {
    // The boundary keeps its case and is found under any case of the parameter name. An unquoted
    // value ends at ';' or a blank, and an unclosed quote runs to the end. An empty boundary gives
    // an empty string, not '--'.
    struct {
        const char* name;
        const char* contentType;
        const char* delimiter;
    } const cases[] = {
        {"quoted", "multipart/mixed; boundary=\"=_a\"", "--=_a"},
        {"case kept, name any case", "Multipart/Mixed; BOUNDARY=AbC", "--AbC"},
        // Mail programs end an unquoted boundary at the next parameter; reading further
        // would make the screen miss every part that they show.
        {"unquoted before a parameter", "multipart/mixed; boundary=abc; x=y", "--abc"},
        {"quote in a later parameter", "multipart/mixed; boundary=b; name=\"x\"", "--b"},
        {"unquoted before a blank", "multipart/mixed; boundary=abc (c)", "--abc"},
        {"unclosed quote", "multipart/mixed; boundary=\"abc", "--abc"},
        {"empty", "multipart/mixed; boundary=\"\"", ""},
        {"none", "multipart/mixed", ""},
        {"encoded word", "multipart/mixed; boundary=\"=?a?Q?x=5Fy?=\"", "--x_y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = Parsed({std::string("content-type: ") + c.contentType});
        EXPECT_EQ(header->GetBoundary(), c.delimiter);
    }
    // A header with no fields has no boundary.
    EXPECT_EQ(TEmailHeader().GetBoundary(), "");
}

TEST(EmailHeaderBoundary, SetBoundaryAddsAContentType) {
    TEmailHeader header;
    // With no Content-Type, SetBoundary creates a multipart/alternative one and writes the
    // boundary unquoted.
    EXPECT_TRUE(header.SetBoundary("----Vorn3abc"));
    EXPECT_EQ(Field(header, "Content-Type"), "multipart/alternative; boundary=----Vorn3abc");
    EXPECT_EQ(header.GetBoundary(), "------Vorn3abc");
    // GetBoundary returns the boundary whole, so the ';' in it does not end it.
    EXPECT_TRUE(header.SetBoundary("x;y"));
    EXPECT_EQ(header.GetBoundary(), "--x;y");
}

// ---- content type -------------------------------------------------------------------

TEST(EmailHeaderContentType, ClassifiesTheType) {
    // One bit per predicate, so each case lists the questions that answer true and every other
    // predicate must answer false.
    enum : unsigned {
        Multi = 1,
        Alt = 2,
        Rel = 4,
        Mixed = 8,
        Textual = 16,
        Plain = 32,
        Html = 64,
        Rfc822 = 128,
    };
    struct {
        const char* contentType;
        unsigned answers;
    } const cases[] = {
        {"Multipart/Alternative; boundary=x", Multi | Alt},
        {"multipart/mixed; type=\"multipart/alternative\"", Multi | Mixed},
        {"multipart/related; type=text/html", Multi | Rel | Textual | Html},
        {"text/plain; charset=us-ascii", Textual | Plain},
        {"TEXT", Textual | Plain},
        {"text/HTML", Textual | Html},
        {"application/octet-stream; charset=x", Textual},
        {"image/gif", 0},
        {"message/rfc822", Rfc822},
        {"application/octet-stream; name=\"fwd.EML.\"", Rfc822},
        {"=?a?Q?text=2Fplain?=", Textual | Plain},
    };
    // Only the main type decides multipart, not a type= parameter. A related type with
    // type=text/html also counts as textual HTML, and a charset parameter makes any type textual.
    // A bare 'TEXT' is plain text, a name ending '.EML.' is a message despite case and the
    // trailing dot, and the whole field is decoded before it is classified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        auto h = Parsed({std::string("Content-Type: ") + c.contentType});
        EXPECT_EQ(h->IsMultipart(), (c.answers & Multi) != 0);
        EXPECT_EQ(h->IsMultipartAlternative(), (c.answers & Alt) != 0);
        EXPECT_EQ(h->IsMultipartRelated(), (c.answers & Rel) != 0);
        EXPECT_EQ(h->IsMultipartMixed(), (c.answers & Mixed) != 0);
        EXPECT_EQ(h->IsTextual(), (c.answers & Textual) != 0);
        EXPECT_EQ(h->IsPlainText(), (c.answers & Plain) != 0);
        EXPECT_EQ(h->IsHtml(), (c.answers & Html) != 0);
        EXPECT_EQ(h->IsRfc822(), (c.answers & Rfc822) != 0);
        // Parsed headers have no owner and so no part; IsMessagePart is false even for
        // message/rfc822.
        EXPECT_FALSE(h->IsMessagePart());  // no owning part
    }
}

// Without Content-Type, GetContentType returns false in every case, but it fills in text/plain
// only for the main header. A nested part, a registered header in no part and a header without
// owner get no type and are not plain text.
TEST(EmailHeaderContentType, MissingTypeIsPlainTextOnlyAtTopLevel) {
    TTestOwner owner;
    TEmailHeader& main = owner.NewHeader({"Subject: s"});
    TEmailHeader& nested = owner.NewHeader({"X: 1"});
    TEmailHeader& orphan = owner.NewHeader({"X: 2"});
    owner.AddPart(main, 0);
    owner.AddPart(nested, 1);
    std::string type;
    EXPECT_FALSE(main.GetContentType(type));
    EXPECT_EQ(type, "text/plain");
    EXPECT_TRUE(main.IsTextual());
    EXPECT_FALSE(nested.GetContentType(type));
    EXPECT_EQ(type, "");
    EXPECT_FALSE(nested.IsPlainText());
    EXPECT_FALSE(orphan.IsPlainText());
    EXPECT_FALSE(TEmailHeader().IsPlainText());
}

// attached sits at depth 0, so its enclosing header is the main header. loose is registered but in
// no part of the walk, so it is not a message part.
TEST(EmailHeaderContentType, AttachedMessageNeedsAnOwningPart) {
    TTestOwner owner;
    TEmailHeader& main = owner.NewHeader({"Content-Type: multipart/mixed; boundary=b"});
    TEmailHeader& attached = owner.NewHeader({"Content-Type: message/rfc822"});
    TEmailHeader& loose = owner.NewHeader({"Content-Type: message/rfc822"});
    owner.AddPart(main, 0);
    owner.AddPart(attached, 0);
    EXPECT_TRUE(attached.IsMessagePart());
    EXPECT_FALSE(loose.IsMessagePart());
    EXPECT_FALSE(main.IsMessagePart());
}

// In a digest, an entry without Content-Type is an attached message; typed entries,
// entries of other containers and the digest's own header are not.
TEST(EmailHeaderContentType, UntypedDigestEntryIsAnAttachedMessage) {
    // entry's enclosing header is the digest's, since that is the nearest earlier smaller depth,
    // so having no Content-Type makes it a message. typed has its own type. mixedEntry is at depth
    // 0, so it is enclosed by main, a multipart/mixed.
    TTestOwner owner;
    TEmailHeader& main = owner.NewHeader({"Content-Type: multipart/mixed; boundary=a"});
    TEmailHeader& digest = owner.NewHeader({"Content-Type: multipart/digest; boundary=b"});
    TEmailHeader& entry = owner.NewHeader({"Subject: entry"});
    TEmailHeader& typed = owner.NewHeader({"Content-Type: text/plain"});
    TEmailHeader& mixedEntry = owner.NewHeader({"Subject: not in a digest"});
    owner.AddPart(digest, 0);
    owner.AddPart(entry, 1);
    owner.AddPart(typed, 1);
    owner.AddPart(mixedEntry, 0);
    EXPECT_TRUE(entry.IsRfc822());
    EXPECT_TRUE(entry.IsMessagePart());
    EXPECT_FALSE(typed.IsRfc822());
    EXPECT_FALSE(mixedEntry.IsRfc822());
    EXPECT_FALSE(digest.IsRfc822());
    EXPECT_FALSE(main.IsRfc822());
}

// The file type of the attachment's name marks a generic part as a message; a .pdf name does not.
TEST_F(FileTypeQueries, AttachedMessageByTheTypeOfItsName) {
    auto byType = Parsed({"Content-Type: application/octet-stream",
                          "Content-Disposition: attachment; filename=page.eml"});
    EXPECT_TRUE(byType->IsRfc822());
    auto pdf = Parsed({"Content-Type: application/octet-stream; name=a.pdf"});
    EXPECT_FALSE(pdf->IsRfc822());
}

// ---- dispositions -------------------------------------------------------------------

TEST(EmailHeaderDisposition, StandaloneHeaders) {
    // Headers without owner answer on their own. A bare 'inline', or a leading piece of it, on a
    // typed non-text part makes an inline attachment. Inline with a file name is both attachment
    // and inline. Any other disposition is an attachment. Unnamed text, or a header with no type,
    // is inline. An untyped bare inline, inline text and multipart are none of the three.
    struct {
        const char* name;
        Lines block;
        bool attachment;
        bool isInline;
        bool inlineAttachment;
    } const cases[] = {
        {"bare inline",
         {"Content-Type: image/gif", "Content-Disposition: inline"},
         false,
         false,
         true},
        {"leading piece of inline",
         {"Content-Type: image/gif", "Content-Disposition: in"},
         false,
         false,
         true},
        {"bare inline without type", {"Content-Disposition: inline"}, false, false, false},
        {"inline with file name",
         {"Content-Disposition: inline; filename=x.gif"},
         true,
         true,
         false},
        {"attachment", {"Content-Disposition: attachment; filename=a.exe"}, true, false, false},
        {"leading piece of attachment", {"Content-Disposition: attach"}, true, false, false},
        {"other disposition", {"Content-Disposition: form-data"}, true, false, false},
        {"inline text",
         {"Content-Type: text/plain", "Content-Disposition: inline"},
         false,
         false,
         false},
        {"unnamed text", {"Content-Type: text/plain"}, false, true, false},
        {"named text", {"Content-Type: text/plain; name=a.txt"}, true, true, false},
        {"no type at all", {"Subject: s"}, false, true, false},
        {"picture", {"Content-Type: image/gif"}, true, false, false},
        {"multipart",
         {"Content-Type: multipart/mixed", "Content-Disposition: inline"},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = Parsed(c.block);
        EXPECT_EQ(header->IsAttachment(), c.attachment);
        EXPECT_EQ(header->IsInline(), c.isInline);
        EXPECT_EQ(header->IsInlineAttachment(), c.inlineAttachment);
    }
}

TEST(EmailHeaderDisposition, SinglePartMessageFollowsItsMainHeader) {
    // No parts are added, so the message counts as single-part and its main header governs: main's
    // 'inline' outweighs the part's own attachment disposition.
    TTestOwner inlineMessage;
    TEmailHeader& main = inlineMessage.NewHeader(
        {"Content-Type: application/octet-stream", "Content-Disposition: inline"});
    TEmailHeader& part = inlineMessage.NewHeader(
        {"Content-Type: image/gif", "Content-Disposition: attachment; filename=a.gif"});
    for (const TEmailHeader* header : {&main, &part}) {
        EXPECT_FALSE(header->IsAttachment());
        EXPECT_TRUE(header->IsInline());
        EXPECT_FALSE(header->IsInlineAttachment());  // a single part has no inline ones
    }

    TTestOwner attachedMessage;
    // A capitalised 'Attachment' with a parameter still counts, and it makes the other header an
    // attachment despite that header's own 'inline'.
    TEmailHeader& main2 = attachedMessage.NewHeader({"Content-Disposition: Attachment; x=1"});
    TEmailHeader& part2 = attachedMessage.NewHeader({"Content-Disposition: inline"});
    EXPECT_TRUE(main2.IsAttachment());
    EXPECT_TRUE(part2.IsAttachment());
}

TEST(EmailHeaderDisposition, MultipartMessagePartsDecideForThemselves) {
    // The main header is multipart, so each part's own disposition decides attachment. The main
    // header itself is neither an attachment nor an inline attachment, and the picture with a bare
    // inline is an inline attachment.
    TTestOwner owner;
    TEmailHeader& main = owner.NewHeader(
        {"Content-Type: multipart/mixed; boundary=b", "Content-Disposition: inline"});
    TEmailHeader& exe = owner.NewHeader({"Content-Type: application/x-msdownload",
                                         "Content-Disposition: attachment; filename=a.exe"});
    TEmailHeader& picture =
        owner.NewHeader({"Content-Type: image/gif", "Content-Disposition: inline"});
    TEmailHeader& text = owner.NewHeader({"Content-Type: text/plain"});
    // An "inline" on the main header must not hide the parts of a multipart message.
    EXPECT_TRUE(exe.IsAttachment());
    EXPECT_FALSE(main.IsAttachment());
    EXPECT_FALSE(main.IsInlineAttachment());
    EXPECT_TRUE(picture.IsInlineAttachment());
    EXPECT_FALSE(picture.IsAttachment());
    // The main header's "inline" makes every part inline.
    EXPECT_TRUE(exe.IsInline());
    EXPECT_TRUE(text.IsInline());
    EXPECT_FALSE(text.IsAttachment());
}

// The answer is kept between questions; it follows every change of the part's fields
// and of the main header's.
TEST(EmailHeaderDisposition, KeptAnswersFollowChanges) {
    // Changes and questions alternate, so a kept answer that survived a SetField on either the
    // part or the main header would show up as a wrong result.
    TTestOwner owner;
    TEmailHeader& main = owner.NewHeader({"Content-Type: multipart/mixed; boundary=b"});
    TEmailHeader& part = owner.NewHeader({"Content-Type: text/plain"});
    EXPECT_FALSE(part.IsAttachment());
    EXPECT_FALSE(part.IsRfc822());
    part.SetField("Content-Disposition", "attachment");
    EXPECT_TRUE(part.IsAttachment());
    part.SetField("Content-Disposition", "inline");
    EXPECT_FALSE(part.IsAttachment());
    // A single-part message: the main header's disposition decides.
    main.SetField("Content-Type", "text/plain");
    main.SetField("Content-Disposition", "attachment");
    EXPECT_TRUE(part.IsAttachment());
    main.SetField("Content-Disposition", "");
    EXPECT_FALSE(part.IsAttachment());
    part.SetField("Content-Type", "message/rfc822");
    EXPECT_TRUE(part.IsRfc822());
    // A name ending in .eml makes a text/plain part a message too.
    part.SetField("Content-Type", "text/plain; name=\"fwd.eml\"");
    EXPECT_TRUE(part.IsRfc822());
    part.SetField("Content-Type", "text/plain");
    EXPECT_FALSE(part.IsRfc822());
}

// ---- file names ---------------------------------------------------------------------

TEST_F(FileTypeQueries, FileNamesFromTheirThreeSources) {
    struct {
        const char* name;
        Lines block;
        bool typeFound;
        const char* typeName;
        bool dispositionFound;
        const char* dispositionName;
        bool idFound;
        const char* idName;
        const char* fileName;
    } const cases[] = {
        {"encoded type name gets an extension",
         {"Content-Type: application/pdf; name=\"=?iso-8859-1?Q?r=E9sum=E9?=\""},
         true,
         "rsum.pdf",
         false,
         "Attachment.pdf",
         false,
         "Attachment.pdf",
         "rsum.pdf"},
        {"disposition wins",
         {"Content-Type: image/gif; name=a.gif",
          "Content-Disposition: attachment; filename=\"b<1>.gif\"", "Content-ID: <part1@host>"},
         true,
         "a.gif",
         true,
         "b1.gif",
         true,
         "part1@host.gif",
         "b1.gif"},
        {"forbidden characters",
         {"Content-Disposition: attachment; filename=\"a:b|c*d?e/f\\\\g.txt\""},
         false,
         "Attachment",
         true,
         "abcdefg.txt",
         false,
         "Attachment",
         "abcdefg.txt"},
        {"unknown type adds nothing",
         {"Content-Type: application/x-unknown; name=readme"},
         true,
         "readme",
         false,
         "Attachment",
         false,
         "Attachment",
         "readme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = Parsed(c.block);
        std::string name;
        EXPECT_EQ(header->GetTypeFileName(name), c.typeFound);
        EXPECT_EQ(name, c.typeName);
        EXPECT_EQ(header->GetDispositionFileName(name), c.dispositionFound);
        EXPECT_EQ(name, c.dispositionName);
        EXPECT_EQ(header->GetContentIdFileName(name), c.idFound);
        EXPECT_EQ(name, c.idName);
        // GetFileName succeeds only if the type or the disposition gives a name; a Content-ID
        // alone does not count.
        EXPECT_EQ(header->GetFileName(name), c.typeFound || c.dispositionFound);
        EXPECT_EQ(name, c.fileName);
    }
}

TEST(EmailHeaderFileNames, RepairsChangeOnlyWhatNeedsIt) {
    // Each repair returns true only when it changes something, so the second call of each returns
    // false. UnfoldFileNames removes the fold completely and writes the name unquoted as 'Name'.
    // TrimFileNameDots drops trailing dots, and CleanFileNames drops the accented bytes and writes
    // 'FileName'.
    auto header =
        Parsed({"Content-Type: application/pdf; name=\"folded", " name.pdf...\"",
                "Content-Disposition: attachment; filename=\"r\xE9sum\xE9.doc\"; size=1"});
    EXPECT_TRUE(header->UnfoldFileNames());
    EXPECT_EQ(Field(*header, "Content-Type"), "application/pdf; Name=foldedname.pdf...");
    EXPECT_FALSE(header->UnfoldFileNames());

    EXPECT_TRUE(header->TrimFileNameDots());
    std::string name;
    EXPECT_TRUE(header->GetParam("Content-Type", "name", name));
    EXPECT_EQ(name, "foldedname.pdf");
    EXPECT_FALSE(header->TrimFileNameDots());

    EXPECT_TRUE(header->CleanFileNames());
    EXPECT_EQ(Field(*header, "Content-Disposition"), "attachment; FileName=rsum.doc; size=1");
    EXPECT_FALSE(header->CleanFileNames());

    // A repair never removes a name altogether.
    auto dots = Parsed({"Content-Type: text/plain; name=\"...\""});
    // Trimming would leave the name empty, so the name stays and the text part still counts as a
    // named attachment.
    EXPECT_FALSE(dots->TrimFileNameDots());
    EXPECT_TRUE(dots->IsAttachment());
}

// ---- transfer encoding --------------------------------------------------------------

TEST(EmailHeaderTransferEncoding, NormalisesTheName) {
    // Unknown encodings and 8bit read as 'binary', while known ones keep their spelling. The value
    // stops at ';' and is trimmed, and without the field the call returns false and yields '7bit'.
    struct {
        const char* block;
        bool found;
        const char* name;
    } const cases[] = {
        {"Content-Transfer-Encoding: X-UUEncode", true, "binary"},
        {"Content-Transfer-Encoding: BASE64", true, "BASE64"},
        {"content-transfer-encoding:  Quoted-Printable ", true, "Quoted-Printable"},
        {"Content-Transfer-Encoding: 8bit; x", true, "binary"},
        {"Subject: none", false, "7bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        std::string name;
        EXPECT_EQ(Parsed({c.block})->GetTransferEncoding(name), c.found);
        EXPECT_EQ(name, c.name);
    }
}

// ---- owner --------------------------------------------------------------------------

TEST(EmailHeaderOwner, RegistryMainHeaderAndOwningPart) {
    // main was created first, so it is the message header. shared heads two parts, and OwningPart
    // returns the first of them in walk order.
    TTestOwner owner;
    TEmailHeader& main = owner.NewHeader();
    TEmailHeader& shared = owner.NewHeader();
    owner.AddPart(main, 0);
    TEmailMsgPart* first = owner.AddPart(shared, 0);
    owner.AddPart(shared, 1);  // a multipart part and its first child share a header
    EXPECT_TRUE(owner.Registered(&main));
    EXPECT_TRUE(main.IsMessageHeader());
    EXPECT_FALSE(shared.IsMessageHeader());
    EXPECT_EQ(shared.OwningPart(), first);
    EXPECT_EQ(shared.Owner(), &owner);

    // A header built with the owner is registered at once and unregistered on deletion, and has no
    // part until one is added.
    auto* temporary = new TEmailHeader(&owner);
    EXPECT_TRUE(owner.Registered(temporary));
    EXPECT_EQ(temporary->OwningPart(), nullptr);
    delete temporary;
    EXPECT_FALSE(owner.Registered(temporary));

    // Without an owner, a header is neither a message header nor in any part.
    TEmailHeader loose;
    EXPECT_FALSE(loose.IsMessageHeader());
    EXPECT_EQ(loose.OwningPart(), nullptr);
}

// ---- real mail ----------------------------------------------------------------------

constexpr int kMaxCorpusNesting = 8;

// Lines as the message reader makes them: split at CR LF, CR or LF.
Lines SplitLines(const std::string& text) {
    // Each CR, LF or CR LF ends one line. A terminator at the very end adds no empty line, but two
    // in a row leave an empty line between them: 'a\r\nb\n' gives 'a','b' and 'a\r\r' gives
    // 'a',''.
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // find_first_of returns npos when no terminator is left; min turns that into the text
        // size, so the last line runs to the end.
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        // A CR followed by LF counts as one terminator. The end < size check keeps text[end] in
        // range when the last line has no terminator.
        if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

// Every query on one header, and writing it back and reading it again.
void Exercise(const TEmailHeader& header) {
    // Results are ignored; each query only has to run on real data without throwing.
    std::string s;
    (void)header.GetSubject(s);
    (void)header.GetContentType(s);
    (void)header.GetFileName(s);
    (void)header.GetContentIdFileName(s);
    (void)header.GetTransferEncoding(s);
    (void)header.GetBoundary();
    (void)header.IsAttachment();
    (void)header.IsInline();
    (void)header.IsInlineAttachment();
    (void)header.IsRfc822();
    (void)header.IsPlainText();
    // The round trip must keep the field count and every name and value. Names are compared as
    // stored, so spelling and blanks before the colon must survive.
    Lines saved;
    header.SaveToLines(saved);
    TEmailHeader again;
    (void)again.LoadFromLines(saved);
    ASSERT_EQ(again.FieldCount(), header.FieldCount());
    for (int i = 0; i < header.FieldCount(); ++i) {
        EXPECT_EQ(again.FieldName(i), header.FieldName(i));
        EXPECT_EQ(again.FieldValue(i), header.FieldValue(i));
    }
}

// Parses the header block at the front of `lines`, then the blocks of its parts.
void ParseBlocks(Lines lines, int depth, int& blocks) {
    // lines is a copy that LoadFromLines consumes up to the separator, so the loop below walks
    // only the body.
    TEmailHeader header;
    (void)header.LoadFromLines(lines);
    ++blocks;
    Exercise(header);
    const std::string delimiter = header.GetBoundary();
    // Stops at a block without boundary or at kMaxCorpusNesting, so deeply nested bodies cannot
    // recurse without end.
    if (delimiter.empty() || depth >= kMaxCorpusNesting) return;
    Lines part;
    bool inPart = false;
    for (const std::string& line : lines) {
        // Every line starting with the delimiter ends the current part. Lines before the first
        // delimiter are skipped because inPart starts false, and a part still open when the lines
        // run out is never parsed.
        if (line.starts_with(delimiter)) {
            if (inPart) ParseBlocks(part, depth + 1, blocks);
            part.clear();
            // A delimiter followed by '--' closes the multipart, so later lines are not collected.
            // The offset never exceeds the line length because the line starts with the delimiter,
            // so compare does not throw.
            inPart = line.compare(delimiter.size(), 2, "--") != 0;
        } else if (inPart) {
            part.push_back(line);
        }
    }
}

TEST(EmailHeaderCorpus, ParsesEveryHeaderBlock) {
    GATEMOOR_REQUIRE_CORPUS();
    const std::filesystem::path corpus = test::CorpusFolder();
    int files = 0;
    int blocks = 0;
    // Only regular .eml files, at any depth below the corpus folder, are read.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".eml") continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        // Each file is split as the reader would split it and parsed from depth 0, adding its
        // block count to blocks.
        EXPECT_NO_THROW(ParseBlocks(SplitLines(test::ReadFile(entry.path().string())), 0, blocks));
    }
    EXPECT_GT(files, 0);
    // More blocks than files shows that at least one file had a multipart body whose parts were
    // parsed.
    EXPECT_GT(blocks, files);
}

}  // namespace
}  // namespace gatemoor
