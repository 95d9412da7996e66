#include "network/CollectedMessage.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace gatemoor {
namespace {

// A line's length goes before it, seven bits a byte, low bits first; the high bit says
// that another byte follows.
std::size_t EncodeLength(std::size_t length, char (&out)[10]) {
    std::size_t count = 0;
    do {
        unsigned char byte = length & 0x7F;
        length >>= 7;
        if (length != 0) byte |= 0x80;
        out[count++] = static_cast<char>(byte);
    } while (length != 0);
    return count;
}

// Freed blocks of this many bytes in all are handed back to the system at once.
constexpr std::size_t kReleaseBytes = 4 * 1024 * 1024;

// Reads the packed bytes from the front, freeing each block once it has been read.
class TBlockReader {
public:
    explicit TBlockReader(std::vector<std::string>& blocks) : blocks_(blocks) {}
    ~TBlockReader() { Release(); }
    TBlockReader(const TBlockReader&) = delete;
    TBlockReader& operator=(const TBlockReader&) = delete;

    unsigned char Byte() {
        Settle();
        return static_cast<unsigned char>(blocks_[block_][pos_++]);
    }
    void Read(std::size_t count, std::string& into) {
        into.reserve(count);
        while (count > 0) {
            Settle();
            const std::string& block = blocks_[block_];
            const std::size_t take = std::min(count, block.size() - pos_);
            into.append(block, pos_, take);
            pos_ += take;
            count -= take;
        }
    }

private:
    void Settle() {
        while (pos_ == blocks_[block_].size()) {
            freed_ += blocks_[block_].capacity();
            std::string().swap(blocks_[block_]);
            ++block_;
            pos_ = 0;
            if (freed_ >= kReleaseBytes) Release();
        }
    }
    // The lines are made on the screening's thread and the blocks were made on the event
    // loop's: the allocator keeps each thread's freed memory apart, so the blocks' memory
    // would stay with the process beside the lines, a large message twice over, unless
    // it is handed back as it is freed.
    void Release() {
        if (freed_ < kReleaseBytes) return;
        (void)malloc_trim(0);
        freed_ = 0;
    }

    std::vector<std::string>& blocks_;
    std::size_t block_ = 0;
    std::size_t pos_ = 0;
    std::size_t freed_ = 0;  // since the last release
};

}  // namespace

TCollectedMessage::TCollectedMessage(TCollectedMessage&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      bytes_(std::exchange(other.bytes_, 0)),
      lineCount_(std::exchange(other.lineCount_, 0)) {
    other.blocks_.clear();
}

TCollectedMessage& TCollectedMessage::operator=(TCollectedMessage&& other) noexcept {
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        bytes_ = std::exchange(other.bytes_, 0);
        lineCount_ = std::exchange(other.lineCount_, 0);
    }
    return *this;
}

void TCollectedMessage::Append(std::string_view bytes) {
    while (!bytes.empty()) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            // Each block is made at its size and never grows: a small message takes a
            // small block, a large one blocks of kBlockBytes.
            const std::size_t previous = blocks_.empty() ? 0 : blocks_.back().capacity();
            std::string& block = blocks_.emplace_back();
            block.reserve(std::min(kBlockBytes, std::max(kFirstBlockBytes, previous * 2)));
        }
        std::string& block = blocks_.back();
        const std::size_t take = std::min(block.capacity() - block.size(), bytes.size());
        block.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
}

void TCollectedMessage::AddLine(std::string_view line) {
    char length[10];
    Append(std::string_view(length, EncodeLength(line.size(), length)));
    Append(line);
    bytes_ += line.size() + 2;
    ++lineCount_;
}

std::size_t TCollectedMessage::HeldBytes() const {
    std::size_t held = blocks_.capacity() * sizeof(std::string);
    for (const std::string& block : blocks_)
        held += block.capacity();
    return held;
}

std::vector<std::string> TCollectedMessage::TakeLines() {
    std::vector<std::string> lines;
    lines.reserve(lineCount_);
    TBlockReader reader(blocks_);
    for (std::size_t i = 0; i < lineCount_; ++i) {
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char byte = reader.Byte();
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        std::string& line = lines.emplace_back();
        reader.Read(length, line);
    }
    Clear();
    return lines;
}

void TCollectedMessage::Clear() {
    std::vector<std::string>().swap(blocks_);
    bytes_ = 0;
    lineCount_ = 0;
}

}  // namespace gatemoor
