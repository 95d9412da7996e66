/*
 * Exercises the VornUtil text helpers through GoogleTest: character classes, replacement,
 * searching, list splitting and merging, padding and random text, URL and HTML encoding and
 * decoding, and line wrapping and reflow. Most tests loop over a table of cases under
 * SCOPED_TRACE, so a failure names the case that broke. Two tests check against a reference
 * instead of fixed answers. ReplaceAll is compared with a naive loop on random inputs, and
 * FindLineBreak with find_first_of.
 */
#include <gtest/gtest.h>

#include <random>

#include "util/VornUtil.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

// Each class is checked both ways: every listed member must be accepted and every listed outsider
// rejected, including bytes from 0x80 up.
TEST(UtilCharClasses, Members) {
    struct Case {
        TCharClass charClass;
        std::string members;
        std::string others;
    } cases[] = {
        {TCharClass::BlankOrTab, " \t", "a\r\n\x0b_"},
        {TCharClass::Letter, "AZaz", "@[`{09\xC0\xE9"},
        {TCharClass::Digit, "0129", "/:aO"},
        {TCharClass::Printable, "!~aZ0", std::string(" \x7F\x80\xFF\t\0", 6)},
        {TCharClass::FileNameChar, " !~._-()a0", "\"*/:<>?\\|\t\x80"},
        {TCharClass::UrlChar, "%&'+-./:=?@\\^_`~aZ0", "!\"#$()*,;<>[]{|} \x80"},
    };
    for (const auto& c : cases) {
        // An enum class value cannot be traced directly, so it is traced as its integer.
        SCOPED_TRACE(static_cast<int>(c.charClass));
        for (char m : c.members)
            EXPECT_TRUE(IsOfClass(m, c.charClass)) << m;
        // The Printable outsiders are built with an explicit length of 6 so that the trailing NUL
        // is included; a plain literal would end at it.
        for (char o : c.others)
            EXPECT_FALSE(IsOfClass(o, c.charClass)) << static_cast<int>(o);
    }
    std::string text = "a1 b2\tc";
    // Two digits are removed, so the call returns true; the repeat finds no digits and returns
    // false.
    EXPECT_TRUE(DeleteChars(text, TCharClass::Digit));
    EXPECT_EQ(text, "a b\tc");
    EXPECT_FALSE(DeleteChars(text, TCharClass::Digit));
    // The blank and the tab are not letters, so only "abc" is left.
    EXPECT_TRUE(KeepOnlyChars(text, TCharClass::Letter));
    EXPECT_EQ(text, "abc");
}

// ReplaceAll repeats until no occurrence is left, for example "a     b" with two blanks to one
// becomes "a b". It returns false and changes nothing when the new text contains the old, because
// that would never end. ReplaceEvery makes one left-to-right pass and resumes after each insert,
// so the same case gives "a   b". Both treat an empty old text and equal texts as no change.
TEST(UtilReplace, AllAndEvery) {
    struct Case {
        const char* name;
        bool all;  // ReplaceAll, else ReplaceEvery
        std::string oldText, newText, text, result;
        bool changed;
    } cases[] = {
        {"all: new contains old", true, "a", "aa", "aba", "aba", false},
        {"all: equal texts", true, "a", "a", "aba", "aba", false},
        {"all: formed again", true, "  ", " ", "a     b", "a b", true},
        {"all: replacement forms an occurrence", true, "ab", "b", "aaab", "b", true},
        {"all: empty old", true, "", "x", "abc", "abc", false},
        {"all: delete", true, "xy", "", "axxyyb", "ab", true},
        {"every: searches on after the insert", false, "a", "aa", "aba", "aabaa", true},
        {"every: one pass", false, "  ", " ", "a     b", "a   b", true},
        {"every: delete", false, "ab", "", "aabb", "ab", true},
        {"every: equal texts", false, "a", "a", "aba", "aba", false},
        {"every: empty old", false, "", "x", "abc", "abc", false},
        {"every: absent", false, "q", "x", "abc", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        const bool changed = c.all ? ReplaceAll(c.oldText, c.newText, text)
                                   : ReplaceEvery(c.oldText, c.newText, text);
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(changed, c.changed);
    }
}

// The plain reading of ReplaceAll: search from the start after every replacement.
bool NaiveReplaceAll(const std::string& oldText, const std::string& newText, std::string& text) {
    // These are the same refusals ReplaceAll makes; without the containment check the loop below
    // would never end.
    if (oldText == newText || newText.find(oldText) != std::string::npos) return false;
    bool changed = false;
    // Searching again from position 0 finds occurrences formed by the replacement and the text
    // before it. For example, "aaab" with "ab" to "b" becomes "aab", then "ab", then "b".
    for (auto at = text.find(oldText); at != std::string::npos; at = text.find(oldText)) {
        text.replace(at, oldText.size(), newText);
        changed = true;
    }
    return changed;
}

TEST(UtilReplace, AllMatchesSearchingFromTheStartEachTime) {
    // The fixed seed 5 makes the 3000 random rounds the same on every run, so a failure can be
    // reproduced.
    std::mt19937 engine(5);
    auto word = [&](int maxLength) {
        // Lengths start at 0, so empty old and new texts occur and reach the refusal paths; the
        // 'a' fill is then overwritten character by character.
        std::string w(std::uniform_int_distribution<int>(0, maxLength)(engine), 'a');
        for (auto& c : w)
            c = "ab"[engine() % 2];
        return w;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string oldText = word(3);
        std::string newText = word(2);  // not longer than old, so it always ends quickly
        // word(2) can return two characters when oldText has one or none, so this cut is what
        // bounds the length.
        if (newText.size() > oldText.size()) newText.resize(oldText.size());
        const std::string original = word(30);
        std::string fast = original;
        std::string naive = original;
        SCOPED_TRACE(oldText + " -> " + newText + " in " + original);
        // The return value and the resulting text must both match.
        EXPECT_EQ(ReplaceAll(oldText, newText, fast), NaiveReplaceAll(oldText, newText, naive));
        EXPECT_EQ(fast, naive);
    }
}

TEST(UtilSearch, FindLineBreakIsFindFirstOfCrOrLf) {
    for (const std::string_view text : {"", "abc", "a\r\nb", "\n", "ab\rc\nd", "abc\n\r", "\r"}) {
        // from runs to one past the size, so positions beyond the end must also give npos.
        for (std::size_t from = 0; from <= text.size() + 1; ++from) {
            SCOPED_TRACE(std::string(text) + " from " + std::to_string(from));
            EXPECT_EQ(FindLineBreak(text, from), text.find_first_of("\r\n", from));
        }
    }
}

TEST(UtilSearch, PosText) {
    // The pattern comes first and matching ignores case; '?' is expected to match any one
    // character, here 'C'.
    EXPECT_EQ(PosText("b?D", "ABCDE"), 1u);
    EXPECT_EQ(PosText("cde", "abCDe"), 2u);
    EXPECT_EQ(PosText("x", "abc"), std::string::npos);
    // An empty pattern, or one longer than the text, is never found.
    EXPECT_EQ(PosText("", "abc"), std::string::npos);
    EXPECT_EQ(PosText("abcd", "abc"), std::string::npos);
    // PosTextFrom takes the text first. From 1, "AB" is next found at 2; a start past the end
    // gives npos.
    EXPECT_EQ(PosTextFrom("abab", "AB", 1), 2u);
    EXPECT_EQ(PosTextFrom("abab", "ab", 3), std::string::npos);
    EXPECT_EQ(PosTextFrom("abab", "ab", 99), std::string::npos);
}

TEST(UtilLists, SplitDuplicatesAndCommaTexts) {
    Lines list{"before"};
    // SplitText appends to the list without clearing it. It keeps an empty field between two
    // separators but adds none after a trailing separator.
    SplitText("a,b,,c,", ",", list);
    EXPECT_EQ(list, (Lines{"before", "a", "b", "", "c"}));
    list.clear();
    SplitText("a--b--", "--", list);
    EXPECT_EQ(list, (Lines{"a", "b"}));
    list.clear();
    SplitText("", ",", list);
    EXPECT_TRUE(list.empty());

    list = {"x", "y", "x", "X", "y"};
    // The first occurrence of each line stays in its place; the comparison is case-sensitive, so
    // "X" is kept.
    RemoveDuplicateLines(list);
    EXPECT_EQ(list, (Lines{"x", "y", "X"}));

    struct Case {
        const char* a;
        const char* b;
        bool keep;
        const char* merged;
    } cases[] = {
        {"", "a,b", false, "a,b"},
        {"\"\"", "x", false, "x"},
        {"a,b", "", false, "a,b"},
        {"a", "\"\"", false, "a"},
        {"a,b", "b,c", false, "a,b,c"},
        {"a,b", "b,c", true, "a,b,b,c"},
        {"\"x y\"", "z", false, "\"x y\",z"},
    };
    // An empty text or a quoted empty item adds no items. Without keep, items already present are
    // dropped; a quoted item with a blank stays one quoted item.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        EXPECT_EQ(MergeCommaTexts(c.a, c.b, c.keep), c.merged);
    }
}

TEST(UtilSmallTexts, PadBoolRandomHost) {
    // The leading blanks of "  42" are not kept. A text longer than the width keeps its rightmost
    // characters, so "123456" becomes "456".
    EXPECT_EQ(PadLeft("  42", 5, "0"), "00042");
    EXPECT_EQ(PadLeft("123456", 3, "0"), "456");
    // A two-character pad is repeated whole, so the result can pass the width: "abab7" is five
    // long. An empty pad leaves the text unchanged.
    EXPECT_EQ(PadLeft("7", 4, "ab"), "abab7");
    EXPECT_EQ(PadLeft("7", 4, ""), "7");
    EXPECT_EQ(BoolText(true), "True");
    EXPECT_EQ(BoolText(false), "False");

    const std::string printable = RandomPrintable(200);
    ASSERT_EQ(printable.size(), 200u);
    for (char c : printable)
        EXPECT_TRUE(IsPrintable(c));
    const std::string alphanumeric = RandomAlphanumeric(200);
    ASSERT_EQ(alphanumeric.size(), 200u);
    for (char c : alphanumeric)
        EXPECT_TRUE(IsLetter(c) || IsDigit(c));
    // Two 20-character draws can be equal only by chance.
    EXPECT_NE(RandomAlphanumeric(20), RandomAlphanumeric(20));
    EXPECT_EQ(RandomAlphanumeric(0), "");

    // MachineName must be non-empty and the same on each call.
    EXPECT_EQ(LocalHostName(), "LocalHost");
    EXPECT_FALSE(MachineName().empty());
    EXPECT_EQ(MachineName(), MachineName());
}

TEST(UtilUrl, EncodeAndDecode) {
    // Blanks become %20 rather than '+', the hex is upper case, and '/' and '~' stay. By default
    // '=' and '&' also stay, as the next checks show.
    EXPECT_EQ(UrlEncode("a b%+/~\"#\x80"), "a%20b%25%2B/~%22%23%80");
    // Characters named besides are encoded too, in that call only.
    EXPECT_EQ(UrlEncode("a=b&c d", "=&"), "a%3Db%26c%20d");
    EXPECT_EQ(UrlEncode("a=b&c"), "a=b&c");
    EXPECT_EQ(UrlDecode(UrlEncode("x=1&y=\"<a>\"\r\n\xFF")), "x=1&y=\"<a>\"\r\n\xFF");
    struct Case {
        const char* name;
        const char* text;
        const char* decoded;
    } cases[] = {
        {"trailing percent", "100%", "100%"},
        {"one digit", "%4", "%4"},
        {"not hex", "%zz%4g", "%zz%4g"},
        {"plus and lower case", "a+%2b%2F", "a +/"},
    };
    // Malformed escapes are copied literally rather than rejected. '+' decodes to a blank, and hex
    // digits may be in either case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlDecode(c.text), c.decoded);
    }
}

// In a run of blanks the first stays a space and each following one becomes &nbsp;. Bytes from
// 0x7F up become decimal references, while tab and printable ASCII stay. EscapeHtml must return
// true exactly when the text changed.
TEST(UtilHtml, Escape) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"a  b<c>", "a &nbsp;b&lt;c&gt;"}, {"\xE9", "&#233;"},   {"   ", " &nbsp;&nbsp;"},
        {"\"&\"", "&quot;&amp;&quot;"},    {"~\x7F", "~&#127;"}, {"plain~\t", "plain~\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        EXPECT_EQ(EscapeHtml(text), c.text != c.escaped);
        EXPECT_EQ(text, c.escaped);
    }
    // Characters: one reference per character, not per byte of its UTF-8 form.
    EXPECT_EQ(EscapeHtml(U"Ren\u00e9 <\u0416>  \U0001F600~\u007f"),
              "Ren&#233; &lt;&#1046;&gt; &nbsp;&#128512;~&#127;");
    Lines lines{"<b>", "x"};
    // Each line is escaped and gets "<br>" appended.
    TextToHtmlLines(lines);
    EXPECT_EQ(lines, (Lines{"&lt;b&gt;<br>", "x<br>"}));
}

// Numeric references are decoded modulo 256, so &#321; is 321 - 256 = 65, which is 'A'. A result
// of 0 is left undecoded, so &#2560x; stays, since 2560 = 10 * 256. The digits always run to the
// first non-digit, so &#65abc gives "A" followed by "abc". The semicolon is optional. Names are
// case-sensitive, and only a known prefix is decoded: "&not" out of "&notin;".
TEST(UtilHtml, DecodeEntities) {
    struct Case {
        const char* name;
        std::string text;
        std::string decoded;
    } cases[] = {
        {"named, last character kept", "caf&eacute; &amp; more", "caf\xE9 & more"},
        {"unknown stays", "AT&T", "AT&T"},
        {"markup", "&lt;b&gt;&quot;&nbsp;", "<b>\" "},
        {"typographic code points", "&#8217;&#8220;&#8221;&#8364;", "'\"\"E"},
        {"decimal modulo 256", "&#65;&#321;", "AA"},
        {"NUL is not decoded", "&#0;&#256;", "&#0;&#256;"},
        {"a number is never cut short", "&#2560x;&#65abc", "&#2560x;Aabc"},
        {"without semicolon", "&amp more &lt", "& more <"},
        {"longest name that decodes", "&notin;", "\xACin;"},
        {"case-sensitive names", "&Eacute;&EACUTE;", "\xC9&EACUTE;"},
        {"semicolon too far", "&averyverylongname;", "&averyverylongname;"},
        {"character after an unknown & is copied", "&&amp;", "&&amp;"},
        {"lone & at the end", "a&", "a&"},
        {"numbers in a name", "&frac12;&sup2;", "\xBD\xB2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        EXPECT_EQ(DecodeHtmlEntities(text), c.text != c.decoded);
        EXPECT_EQ(text, c.decoded);
    }
}

// A line breaks at the last blank whose index is below the width, and that blank is dropped. If
// there is none, it breaks at the first blank after; with no blank at all it stays long. Blanks in
// the indentation are never break points. With keepIndent, "  aa bb cc" at width 6 breaks at index
// 4 and repeats the indent, giving "  bb cc", which breaks again.
TEST(UtilLines, Wrap) {
    struct Case {
        const char* name;
        Lines lines;
        int width;
        bool keepIndent;
        Lines wrapped;
    } cases[] = {
        {"last blank within the width", {"aaa bbb ccc"}, 8, false, {"aaa bbb", "ccc"}},
        {"blank after the width does not count", {"aa bb cc dd"}, 5, false, {"aa", "bb", "cc dd"}},
        {"short line stays", {"aa bb"}, 5, false, {"aa bb"}},
        {"no blank within: first one after", {"aaaaaaa bb"}, 4, false, {"aaaaaaa", "bb"}},
        {"no blank at all", {"aaaaaaaaaa"}, 4, false, {"aaaaaaaaaa"}},
        {"blank only at the end", {"aaaaaaa "}, 4, false, {"aaaaaaa "}},
        {"indentation kept", {"  aa bb cc"}, 6, true, {"  aa", "  bb", "  cc"}},
        {"indentation dropped", {"  aa bb cc"}, 6, false, {"  aa", "bb cc"}},
        {"blank inside the indentation", {"      aaaa bb"}, 4, true, {"      aaaa", "      bb"}},
        {"following lines untouched", {"aa bb", "c"}, 3, false, {"aa", "bb", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines = c.lines;
        WrapLines(lines, c.width, c.keepIndent);
        EXPECT_EQ(lines, c.wrapped);
    }
    Lines lines{"ab", "abcd", ""};
    // Shorter lines are padded on the right with '.'; longer lines are left as they are.
    PadLines(lines, 3, '.');
    EXPECT_EQ(lines, (Lines{"ab.", "abcd", "..."}));
}

TEST(UtilLines, ReflowLongLinesWithAbbreviations) {
    Lines lines{
        "Hi.  Dear  Mr. Smith, please answer a.s.a.p. about the P.O. box in the U.S.A. that "
        "we rented last year!! Call Dr. Jones at 5 p.m. or write to me .  Thanks for "
        "everything, and see you at the meeting on Friday morning in the U.K. office",
        "",
        " ",
        "",
        "A short  line  .",
        "-----original message-----From: the B.C.E. archive, e.g. scrolls, i.e. old texts, "
        "r.s.v.p. by Sen. Rep. Gen. Prof. Ms. Mrs. Jr. Sr. Ph.D. M.D. at 9 a.m.",
        "Is this the right address for the order that I placed on Monday morning? I hope "
        "so, because the parcel has not arrived yet and I need it for the party on Saturday "
        "evening. Please check the shipping records and let me know soon!",
    };
    // The expected output shows runs of blanks collapsed, the blank before ". " removed and "!!"
    // reduced to "!". It also shows runs of empty or blank-only lines merged into one empty line,
    // and the dashed "original message" marker dropped. Known abbreviations lose their dots, and
    // some are also lower-cased. Long lines are split after sentence ends.
    ReflowText(lines);
    const Lines expected{
        "Hi. Dear mr Smith, please answer asap about the po box in the usa that we rented last "
        "year!",
        // no sentence end from the 50th character on: the rest stays whole
        "Call dr Jones at 5 pm or write to me. Thanks for everything, and see you at the "
        "meeting on Friday morning in the uk office",
        "",
        "A short line.",
        // "B.C." goes before "B.C.E." in the list
        "From: the bcE. archive, eg scrolls, ie old texts, rsvp by Sen Rep Gen prof ms mrs Jr "
        "Sr PhD MD at 9 am",
        "Is this the right address for the order that I placed on Monday morning?",
        "I hope so, because the parcel has not arrived yet and I need it for the party on "
        "Saturday evening.",
        "Please check the shipping records and let me know soon!",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace gatemoor
