// How the socket server turns the bytes a peer sends, in whatever chunks the reads deliver
// them, into command lines.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace gatemoor {

// Lines longer than this are written to the activity log as a possible overflow attempt;
// they are still processed.
inline constexpr std::size_t kLongLineLogLength = 1000;
// Bytes without a CR LF that a connection may hold back. No mail program sends command
// lines anywhere near this long; a peer that does is cut off instead of filling memory.
inline constexpr std::size_t kMaxUnterminatedBytes = 1024 * 1024;

// The line rules:
// - A chunk counts only up to its first NUL byte; the rest of that chunk is dropped.
// - A line ends at CR LF, at a lone CR or at a lone LF; the line ends are not kept.
// - Lines are released only when a CR LF arrives: every line before the last CR LF
//   received so far. The bytes after it wait, whatever line ends they hold, so a line
//   ended by a lone LF waits for the next CR LF, and a CR LF split between two reads is
//   one line end. The same bytes give the same lines however the reads cut them (as long
//   as no chunk holds a NUL).
class TLineAssembler {
public:
    struct Result {
        std::size_t released = 0;  // lines appended
        bool longLine = false;     // one of them was longer than kLongLineLogLength
        bool overflow = false;     // more than kMaxUnterminatedBytes are held back
    };

    // Takes one chunk as a read delivered it and appends the lines it completes.
    Result Feed(std::string_view chunk, std::deque<std::string>& lines);

    // The bytes held back: received after the last CR LF.
    [[nodiscard]] const std::string& Partial() const { return partial_; }
    // Hands out the bytes held back and forgets them.
    std::string TakePartial();
    void Clear() { partial_.clear(); }

private:
    std::string partial_;
};

}  // namespace gatemoor
