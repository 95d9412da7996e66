// The socket server's line assembly: arbitrary bytes, whole and cut into arbitrary reads
// (the first byte chooses the cuts). Lines never hold a CR, LF or NUL; without a NUL,
// every way of cutting gives the lines and the held-back rest of the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "network/LineAssembly.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    gatemoor::TLineAssembler whole;
    std::deque<std::string> wholeLines;
    (void)whole.Feed(input, wholeLines);

    gatemoor::TLineAssembler cut;
    std::deque<std::string> cutLines;
    std::size_t released = 0;
    for (std::size_t at = 0; at < input.size();) {
        state = state * 1103515245u + 12345u;
        const std::size_t piece = 1 + (state >> 16) % 19;
        released += cut.Feed(input.substr(at, piece), cutLines).released;
        at += piece;
    }
    Check(released == cutLines.size());

    for (const auto* lines : {&wholeLines, &cutLines})
        for (const std::string& line : *lines)
            Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    Check(whole.Partial().find('\0') == std::string::npos);
    if (std::memchr(input.data(), '\0', input.size()) == nullptr) {
        Check(wholeLines == cutLines);
        Check(whole.Partial() == cut.Partial());
        // Nothing is lost: the lines and their ends, then the rest, make up the input.
        std::size_t bytes = whole.Partial().size();
        for (const std::string& line : wholeLines)
            bytes += line.size() + 1;
        Check(bytes <= input.size() && input.size() <= bytes + wholeLines.size());
        Check(input.ends_with(whole.Partial()));
    }
    return 0;
}
