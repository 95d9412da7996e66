#include "network/LineAssembly.h"

#include <cstring>
#include <utility>

namespace gatemoor {
namespace {

// The position of the last CR LF that starts at or after `from`, or npos.
std::size_t LastCrLfFrom(const std::string& text, std::size_t from) {
    for (std::size_t i = text.size(); i >= from + 2; --i)
        if (text[i - 2] == '\r' && text[i - 1] == '\n') return i - 2;
    return std::string::npos;
}

}  // namespace

TLineAssembler::Result TLineAssembler::Feed(std::string_view chunk,
                                            std::deque<std::string>& lines) {
    Result result;
    if (const void* nul = std::memchr(chunk.data(), '\0', chunk.size()))
        chunk =
            chunk.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - chunk.data()));
    // Only the new bytes, and a CR just before them, can complete a CR LF.
    const std::size_t searchFrom = partial_.empty() ? 0 : partial_.size() - 1;
    partial_.append(chunk);
    const std::size_t last = LastCrLfFrom(partial_, searchFrom);
    if (last == std::string::npos) {
        result.overflow = partial_.size() > kMaxUnterminatedBytes;
        return result;
    }
    const std::size_t end = last + 2;
    std::size_t start = 0;
    while (start < end) {
        std::size_t stop = start;
        while (partial_[stop] != '\r' && partial_[stop] != '\n')
            ++stop;
        const std::size_t length = stop - start;
        if (length > kLongLineLogLength) result.longLine = true;
        lines.emplace_back(partial_, start, length);
        ++result.released;
        start = stop + ((partial_[stop] == '\r' && partial_[stop + 1] == '\n') ? 2 : 1);
    }
    partial_.erase(0, end);
    result.overflow = partial_.size() > kMaxUnterminatedBytes;
    return result;
}

std::string TLineAssembler::TakePartial() {
    return std::exchange(partial_, {});
}

}  // namespace gatemoor
