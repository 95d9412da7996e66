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

TEST(OutputQueueTest, JoinsWhatWasQueuedIntoOneBatchButHandsOutALargePieceAsItIs) {
    TOutputQueue queue;
    queue.Append("+OK 2 messages:\r\n");
    queue.AppendLines({"1 120", "2 340"}, false);
    queue.Append(".\r\n");
    const std::string large(200 * 1024, 'x');
    queue.Append(large);
    queue.Append("+OK\r\n");
    // The answers of one turn come out as one piece, to go in one send.
    const std::string joined = "+OK 2 messages:\r\n1 120\r\n2 340\r\n.\r\n";
    EXPECT_EQ(queue.Front(1 << 20), joined);
    queue.Consume(joined.size());
    EXPECT_EQ(queue.Front(1 << 20), large);
    queue.Consume(large.size());
    EXPECT_EQ(queue.Front(1 << 20), "+OK\r\n");
    queue.Consume(5);
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
}  // namespace gatemoor
