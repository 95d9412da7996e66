#include <gtest/gtest.h>

#include <string>

#include "network/OutputQueue.h"

namespace gatemoor {
namespace {

TEST(OutputQueueTest, HandsOutPiecesInOrderAndStuffsLinesThatAskForIt) {
    TOutputQueue queue;
    queue.Append("+OK 3 octets\r\n");
    queue.AppendLines({".hidden", "", "..", "plain", "."}, true);
    queue.AppendLines({"."}, false);
    const std::string expected = "+OK 3 octets\r\n..hidden\r\n\r\n...\r\nplain\r\n..\r\n.\r\n";
    EXPECT_EQ(queue.Size(), expected.size());
    std::string out;
    while (!queue.Empty()) {
        const std::string_view piece = queue.Front(5);
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(piece.size(), 5u);
        // Take a little less than offered now and then, as a socket does.
        const std::size_t taken =
            piece.size() > 1 && out.size() % 3 == 0 ? piece.size() - 1 : piece.size();
        out.append(piece.substr(0, taken));
        queue.Consume(taken);
        EXPECT_EQ(queue.Size(), expected.size() - out.size());
    }
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(queue.Front(10).empty());
}

}  // namespace
}  // namespace gatemoor
