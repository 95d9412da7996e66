#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "network/LineAssembly.h"

namespace gatemoor {
namespace {

using Lines = std::vector<std::string>;

struct Case {
    const char* name;
    std::string input;
    Lines lines;          // released, in order
    std::string partial;  // held back at the end
};

// None of these holds a NUL, so every way of cutting them gives the same result.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"two commands", "USER a\r\nPASS b\r\n", {"USER a", "PASS b"}, ""},
        {"second command unfinished", "USER a\r\nPAS", {"USER a"}, "PAS"},
        {"nothing ended", "STAT", {}, "STAT"},
        {"empty lines", "\r\n\r\nNOOP\r\n", {"", "", "NOOP"}, ""},
        {"lone LF waits for a CR LF", "RETR 1\nRETR 2", {}, "RETR 1\nRETR 2"},
        {"lone LF ends a line once a CR LF came", "RETR 1\nRETR 2\r\n", {"RETR 1", "RETR 2"}, ""},
        {"lone CR ends a line", "A\rB\r\n", {"A", "B"}, ""},
        {"CR CR LF", "A\r\r\n", {"A", ""}, ""},
        {"LF CR LF", "A\n\r\nB\r\n", {"A", "", "B"}, ""},
        {"lines after the last CR LF wait", "A\r\nB\nC", {"A"}, "B\nC"},
        {"trailing CR waits", "A\r\nB\r", {"A"}, "B\r"},
        {"LF CR is two line ends", "A\n\rB\r\n", {"A", "", "B"}, ""},
        {"intercept check is a line like any",
         "~~Intercept check~~\r\n",
         {"~~Intercept check~~"},
         ""},
        {"8-bit bytes kept", "PASS \xff\xfe\x80\r\n", {"PASS \xff\xfe\x80"}, ""},
        {"long line", std::string(5000, 'x') + "\r\n", {std::string(5000, 'x')}, ""},
    };
    return cases;
}

// Feeds `input` cut into pieces of `size` bytes (0: whole).
Lines Feed(TLineAssembler& assembler, const std::string& input, std::size_t size) {
    std::deque<std::string> queue;
    if (size == 0) size = input.size() + 1;
    for (std::size_t at = 0; at < input.size(); at += size)
        (void)assembler.Feed(std::string_view(input).substr(at, size), queue);
    return Lines(queue.begin(), queue.end());
}

TEST(LineAssemblyTest, SameLinesWholeInChunksAndByteByByte) {
    for (const Case& c : Cases()) {
        for (std::size_t size :
             {std::size_t{0}, std::size_t{7}, std::size_t{3}, std::size_t{2}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
            TLineAssembler assembler;
            EXPECT_EQ(Feed(assembler, c.input, size), c.lines);
            EXPECT_EQ(assembler.Partial(), c.partial);
        }
    }
}

TEST(LineAssemblyTest, AChunkCountsOnlyUpToItsFirstNul) {
    TLineAssembler assembler;
    std::deque<std::string> queue;
    (void)assembler.Feed(std::string_view("AB\0CD\r\nEF\r\n", 11), queue);
    EXPECT_TRUE(queue.empty()) << "the rest of that chunk, line ends included, is gone";
    EXPECT_EQ(assembler.Partial(), "AB");
    (void)assembler.Feed("GH\r\n", queue);
    EXPECT_EQ(Lines(queue.begin(), queue.end()), (Lines{"ABGH"}));
}

TEST(LineAssemblyTest, ReportsLongLinesAndTooMuchWithoutALineEnd) {
    TLineAssembler assembler;
    std::deque<std::string> queue;
    TLineAssembler::Result result =
        assembler.Feed(std::string(kLongLineLogLength, 'a') + "\r\n", queue);
    EXPECT_EQ(result.released, 1u);
    EXPECT_FALSE(result.longLine) << "exactly the limit is not over it";
    result = assembler.Feed(std::string(kLongLineLogLength + 1, 'a') + "\r\nB\r\n", queue);
    EXPECT_EQ(result.released, 2u);
    EXPECT_TRUE(result.longLine);
    EXPECT_EQ(queue.size(), 3u) << "a long line is still processed";

    const std::string piece(64 * 1024, 'z');
    for (std::size_t held = 0; held + piece.size() <= kMaxUnterminatedBytes; held += piece.size())
        ASSERT_FALSE(assembler.Feed(piece, queue).overflow);
    EXPECT_TRUE(assembler.Feed("z", queue).overflow);
}

}  // namespace
}  // namespace gatemoor
