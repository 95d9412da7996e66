// What a connection still has to send: byte strings and whole lists of lines, handed out
// in pieces as the socket takes them. What was queued is turned into bytes a batch at a
// time (consecutive strings and lines joined, so a turn's answers leave in one send) and
// each line is freed once written, so a large message is never held twice.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace gatemoor {

class TOutputQueue {
public:
    void Append(std::string bytes);
    // Each line followed by CR LF; with `byteStuff`, a non-empty line that starts with
    // "." gets a second "." in front.
    void AppendLines(std::vector<std::string>&& lines, bool byteStuff);

    // Up to `max` bytes from the front; empty only when the queue is.
    [[nodiscard]] std::string_view Front(std::size_t max);
    // Drops `count` bytes from the front (at most what Front gave).
    void Consume(std::size_t count);

    [[nodiscard]] bool Empty() const { return pendingBytes_ == 0; }
    // Bytes still to send.
    [[nodiscard]] std::size_t Size() const { return pendingBytes_; }
    void Clear();

private:
    struct Lines {
        std::vector<std::string> lines;
        std::size_t next = 0;
        bool byteStuff = false;
    };
    struct Segment {
        std::string bytes;  // used when `isLines` is false
        Lines lines;
        bool isLines = false;
    };
    // Moves the next batch of lines of the front segment into the staging bytes.
    void Stage();

    std::deque<Segment> segments_;
    std::string staged_;
    std::size_t stagedPos_ = 0;
    std::size_t pendingBytes_ = 0;
};

}  // namespace gatemoor
