// Header values as the reader sees them: encoded words in their own characters, every
// other byte as Latin-1.
#include <gtest/gtest.h>

#include <string>

#include "mail/HeaderDisplay.h"

namespace gatemoor {
namespace {

TEST(HeaderDisplay, EncodedWordsDecodeByTheirCharset) {
    struct Case {
        const char* name;
        std::string value;
        std::u32string shown;
    };
    const Case cases[] = {
        {"plain ASCII", "Hello <a@example.org>", U"Hello <a@example.org>"},
        {"UTF-8, Q", "=?utf-8?Q?Ren=C3=A9_M=C3=BCller?= <r@example.org>", U"René Müller <r@example.org>"},
        {"ISO-8859-1, Q, upper-case letters", "=?ISO-8859-1?q?J=F6rg?=", U"Jörg"},
        {"UTF-8, B", "=?UTF-8?B?0J/RgNC40LLQtdGC?=", U"Привет"},
        {"windows-1252 quotes", "=?windows-1252?Q?=93hi=94?=", U"\u201Chi\u201D"},
        {"ISO-2022-JP", "=?iso-2022-jp?B?GyRCRnxLXDhsGyhC?=", U"日本語"},
        {"language suffix", "=?utf-8*en?Q?caf=C3=A9?=", U"café"},
        {"white space between words is dropped", "=?utf-8?Q?a?= \r\n =?utf-8?Q?b?=", U"ab"},
        {"text between words stays", "=?utf-8?Q?a?= and =?utf-8?Q?b?=", U"a and b"},
        {"text before and after", "Re: =?utf-8?Q?=C3=A9t=C3=A9?= (2)", U"Re: été (2)"},
        {"a character split across two words", "=?utf-8?B?w6k=?= =?utf-8?Q?=C3?= =?utf-8?Q?=A9?=",
         U"éé"},
        {"undeclared 8-bit bytes are Latin-1", "caf\xe9 \xc3\xa9", U"caf\u00e9 \u00c3\u00a9"},
        {"unknown charset reads as Latin-1", "=?x-unknown?Q?caf=E9?=", U"café"},
        {"charset that could choose converter options", "=?utf-8//IGNORE?Q?=E9?=", U"é"},
        {"invalid UTF-8 gives a replacement character", "=?utf-8?Q?a=FFb?=", U"a\uFFFDb"},
        {"cut-off UTF-8 at the end", "=?utf-8?Q?a=E2=82?=", U"a\uFFFD\uFFFD"},
        {"unclosed word stays as it is", "=?utf-8?Q?abc", U"=?utf-8?Q?abc"},
        {"unknown encoding letter stays", "=?utf-8?X?abc?=", U"=?utf-8?X?abc?="},
        {"blank inside the encoded text: no word", "=?utf-8?Q?a b?=", U"=?utf-8?Q?a b?="},
        {"NUL characters are dropped", std::string("a\0b", 3) + "=?utf-8?Q?c=00d?=", U"abcd"},
        {"empty", "", U""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HeaderTextForDisplay(c.value), c.shown);
    }
}

TEST(HeaderDisplay, Utf8OfEveryLength) {
    EXPECT_EQ(Utf8Of(U"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(Utf8Of(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace gatemoor
