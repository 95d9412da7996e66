#include "network/OutputQueue.h"

#include <algorithm>
#include <utility>

namespace gatemoor {
namespace {

// Lines are turned into bytes in batches of about this size.
constexpr std::size_t kStageBatchBytes = 64 * 1024;

bool NeedsStuffing(const std::string& line, bool byteStuff) {
    return byteStuff && !line.empty() && line.front() == '.';
}

}  // namespace

void TOutputQueue::Append(std::string bytes) {
    if (bytes.empty()) return;
    pendingBytes_ += bytes.size();
    Segment segment;
    segment.bytes = std::move(bytes);
    segments_.push_back(std::move(segment));
}

void TOutputQueue::AppendLines(std::vector<std::string>&& lines, bool byteStuff) {
    if (lines.empty()) return;
    for (const std::string& line : lines)
        pendingBytes_ += line.size() + 2 + (NeedsStuffing(line, byteStuff) ? 1 : 0);
    Segment segment;
    segment.isLines = true;
    segment.lines.lines = std::move(lines);
    segment.lines.byteStuff = byteStuff;
    segments_.push_back(std::move(segment));
}

void TOutputQueue::Stage() {
    staged_.clear();
    stagedPos_ = 0;
    // Consecutive pieces go into one batch, so that the answers of one turn leave in one
    // send rather than one a line.
    while (!segments_.empty() && staged_.size() < kStageBatchBytes) {
        Segment& front = segments_.front();
        if (!front.isLines) {
            if (staged_.empty()) {
                staged_ = std::move(front.bytes);
            } else if (front.bytes.size() > kStageBatchBytes) {
                break;  // a large piece goes as it is, in the next batch, without a copy
            } else {
                staged_ += front.bytes;
            }
            segments_.pop_front();
            continue;
        }
        Lines& lines = front.lines;
        while (lines.next < lines.lines.size() && staged_.size() < kStageBatchBytes) {
            std::string& line = lines.lines[lines.next++];
            if (NeedsStuffing(line, lines.byteStuff)) staged_ += '.';
            staged_ += line;
            staged_ += "\r\n";
            std::string().swap(line);  // its memory goes back at once
        }
        if (lines.next >= lines.lines.size()) segments_.pop_front();
    }
}

std::string_view TOutputQueue::Front(std::size_t max) {
    while (stagedPos_ >= staged_.size() && !segments_.empty())
        Stage();
    const std::size_t count = std::min(max, staged_.size() - stagedPos_);
    return std::string_view(staged_).substr(stagedPos_, count);
}

void TOutputQueue::Consume(std::size_t count) {
    count = std::min(count, staged_.size() - stagedPos_);
    stagedPos_ += count;
    pendingBytes_ -= count;
    if (stagedPos_ >= staged_.size() && segments_.empty()) {
        std::string().swap(staged_);
        stagedPos_ = 0;
    }
}

void TOutputQueue::Clear() {
    segments_.clear();
    std::string().swap(staged_);
    stagedPos_ = 0;
    pendingBytes_ = 0;
}

}  // namespace gatemoor
