#include "screening/ReceivedMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "screening/SecurityReport.h"

namespace gatemoor {

namespace {

std::size_t MessageBytes(const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size() + 2;
    return bytes;
}

// Line breaks inside lines, as the backup file's readers see them: ReadBackupLines splits
// at CR LF only, reading it as a message at every CR and LF.
enum class TInnerBreaks { None, Lone, CrLf };

TInnerBreaks InnerBreaks(const std::vector<std::string>& lines) {
    TInnerBreaks found = TInnerBreaks::None;
    for (const std::string& line : lines) {
        if (line.find_first_of("\r\n") == std::string::npos) continue;
        if (line.find("\r\n") != std::string::npos) return TInnerBreaks::CrLf;
        found = TInnerBreaks::Lone;
    }
    return found;
}

}  // namespace

TReceivedMessage::TReceivedMessage(std::vector<std::string>& lines)
    : lines_(lines), held_(MessageBytes(lines) <= kMaxHeldMessageBytes) {
    if (!held_) Write();
}

TReceivedMessage::~TReceivedMessage() {
    if (fd_ >= 0) (void)::close(fd_);
}

void TReceivedMessage::Write() {
    if (written_) return;
    written_ = true;
    fileName_ = SaveBackup(lines_, &failure_, &path_);
    if (fileName_.empty()) path_.clear();
}

std::vector<std::string> TReceivedMessage::ForModel() {
    if (!held_ && !fileName_.empty() && !taken_) {
        const TInnerBreaks breaks = InnerBreaks(lines_);
        // The backup file gives back lines split at CR LF: a line that holds one would
        // come back as two.
        if (breaks != TInnerBreaks::CrLf && fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (breaks != TInnerBreaks::CrLf && fd_ >= 0) {
            plainLines_ = breaks == TInnerBreaks::None;
            lineCount_ = lines_.size();
            taken_ = true;
            std::vector<std::string> taken = std::move(lines_);
            lines_.clear();
            return taken;
        }
    }
    return lines_;
}

bool TReceivedMessage::Restore() {
    if (!taken_) return true;
    taken_ = false;
    if (ReadBackupLines(fd_, lineCount_, lines_)) return true;
    std::vector<std::string>().swap(lines_);
    return false;
}

const std::string& TReceivedMessage::Keep() {
    kept_ = true;
    Write();
    return fileName_;
}

std::optional<std::string> TReceivedMessage::TakeFailure() {
    if (failure_.empty()) return std::nullopt;
    return std::exchange(failure_, std::string());
}

const std::vector<std::string>* TReceivedMessage::HeldLines() const {
    return held_ && !taken_ ? &lines_ : nullptr;
}

void TReceivedMessage::DiscardUnkept() {
    if (kept_ || path_.empty()) return;
    (void)::unlink(path_.c_str());
    path_.clear();
    fileName_.clear();
}

}  // namespace gatemoor
