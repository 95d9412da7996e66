#include "screening/ReceivedMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "mail/EmailDecoders.h"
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

TReceivedMessage::TReceivedMessage(std::vector<std::string>& lines, std::string_view bytes)
    : lines_(lines) {
    // The held size (each line and its CR LF) is at most twice the bytes and two: below
    // this, the message is held whatever its lines are.
    if (bytes.size() <= (kMaxHeldMessageBytes - 2) / 2) {
        fromBytes_ = true;
        bytes_ = bytes;
        return;
    }
    lines_ = SplitLines(bytes);
    held_ = MessageBytes(lines_) <= kMaxHeldMessageBytes;
    if (!held_) Write();
}

TReceivedMessage::~TReceivedMessage() {
    if (fd_ >= 0) (void)::close(fd_);
}

void TReceivedMessage::Write() {
    if (written_) return;
    written_ = true;
    fileName_ = fromBytes_ ? SaveBackup(Views(), &failure_, &path_) : SaveBackup(HeldLines(), &failure_, &path_);
    if (fileName_.empty()) path_.clear();
}

TLineViews TReceivedMessage::ForModel() {
    if (fromBytes_) return TLineViews::OfText(std::string(bytes_));
    if (lent_) Restore();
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
            return TLineViews::Owning(std::move(taken));
        }
    }
    lent_ = std::make_shared<std::vector<std::string>>(std::move(lines_));
    lines_.clear();
    return {std::vector<std::string_view>(lent_->begin(), lent_->end()), lent_};
}

bool TReceivedMessage::Restore() {
    if (lent_) {
        // Whatever viewed them is gone but for a screened message's pieces, which keep
        // their own reference: those lines are copied.
        if (lent_.use_count() == 1) {
            lines_ = std::move(*lent_);
        } else {
            lines_ = *lent_;
        }
        lent_.reset();
        return true;
    }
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

const std::vector<std::string_view>& TReceivedMessage::Views() {
    if (!views_) views_ = SplitLineViews(bytes_);
    return *views_;
}

bool TReceivedMessage::HeldText(std::string& text) {
    if (fromBytes_) {
        text = BackupText(Views());
        return true;
    }
    if (!held_ || taken_) return false;
    text = BackupText(HeldLines());
    return true;
}

const std::vector<std::string>& TReceivedMessage::Lines() {
    if (!fromBytes_) return HeldLines();
    if (madeLines_.empty()) madeLines_ = SplitLines(bytes_);
    return madeLines_;
}

void TReceivedMessage::DiscardUnkept() {
    if (kept_ || path_.empty()) return;
    (void)::unlink(path_.c_str());
    path_.clear();
    fileName_.clear();
}

}  // namespace gatemoor
