// The message as it came, for the length of one screening: the received lines and their
// backup file. A message is written to its backup only when the screening keeps one (the
// message goes out changed, is withheld, or is screened again in its safest form); one
// that goes out unchanged costs the disk nothing. Only a message too large to hold twice
// is written at once, as the message model then takes its lines and the mail program's
// copy is read back from the backup.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/EmailDecoders.h"

namespace gatemoor {

// A received message up to this size (its lines with their line breaks) is held in
// memory while it is screened; a larger one is streamed to its backup first. The
// screening holds a message several times over in any case, so twice this size is the
// most the held copy adds.
inline constexpr std::size_t kMaxHeldMessageBytes = 4 * 1024 * 1024;

class TReceivedMessage {
public:
    // `lines`, the caller's list, holds the received message and in the end what the mail
    // program receives; this object refers to it. A message above kMaxHeldMessageBytes
    // is written to its backup here.
    explicit TReceivedMessage(std::vector<std::string>& lines);
    // The received message is `bytes` (its lines are what SplitLines makes of them),
    // which outlive this object; `lines`, empty, is the caller's list all the same. Only
    // a message above kMaxHeldMessageBytes is split into that list; otherwise the lines
    // are views of the bytes, and the list stays empty while the message is the
    // received one.
    TReceivedMessage(std::vector<std::string>& lines, std::string_view bytes);
    ~TReceivedMessage();
    TReceivedMessage(const TReceivedMessage&) = delete;
    TReceivedMessage& operator=(const TReceivedMessage&) = delete;

    // The message is held as the bytes it came in: the message model takes them
    // (TEmailMsg::SetRawBytes), not lines.
    [[nodiscard]] bool HeldAsBytes() const { return fromBytes_; }
    [[nodiscard]] std::string_view Bytes() const { return bytes_; }
    // The lines for the message model, when not held as bytes. For a streamed message
    // whose backup can give them back, the caller's strings themselves, which the model
    // moves out of. Otherwise the caller's strings are lent: moved into a store that the
    // model's lines view, and given back by Restore; no line is copied.
    [[nodiscard]] TLineViews ForModel();
    // The lines ForModel took or lent back into the caller's list, once the model has
    // let go of them: lent ones as they are, taken ones read from the backup. True when
    // nothing was taken; false, with the list empty, when the backup could not give them
    // back.
    bool Restore();
    // The caller's list was given other lines (the screened message): nothing to give
    // back. Lent lines stay with whatever still views them.
    void Forget() {
        taken_ = false;
        lent_.reset();
    }

    // The backup is to stay: writes it unless it was written (once; a write that failed
    // is not tried again). Answers its file name, empty when there is none.
    const std::string& Keep();
    // A backup was kept and written.
    [[nodiscard]] bool Kept() const { return kept_ && !fileName_.empty(); }
    // File name without folder, and full path, of the written backup; empty when none.
    [[nodiscard]] const std::string& FileName() const { return fileName_; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    // What kept the backup from being written, once: later calls answer nothing.
    [[nodiscard]] std::optional<std::string> TakeFailure();
    // The received message as its backup holds it (BackupText), while its lines are in
    // memory and are still the received ones; false once the model took them or a
    // backup was written in their place.
    bool HeldText(std::string& text);
    // The received lines, for a notice that quotes them: the caller's list, or made
    // from the bytes once.
    [[nodiscard]] const std::vector<std::string>& Lines();
    // The message model holds the very lines that reading the backup file as a message
    // gives: a streamed message whose lines hold no CR or LF, taken by ForModel.
    [[nodiscard]] bool ModelReadsAsBackup() const { return taken_ && plainLines_; }
    // The short form of the message as received (attachment bodies left out), taken
    // from the message model before the stages changed it: what the report shows of a
    // streamed message, without reading its backup whole once more. Null when none.
    [[nodiscard]] const std::vector<std::string>* ShortForm() const {
        return shortForm_ ? &*shortForm_ : nullptr;
    }
    void SetShortForm(std::optional<std::vector<std::string>> lines) { shortForm_ = std::move(lines); }
    // Deletes a backup that was written but not kept (a streamed message that went out
    // unchanged). Never throws.
    void DiscardUnkept();

private:
    void Write();

    std::vector<std::string>& lines_;
    // The caller's lines while the model views them (ForModel).
    std::shared_ptr<std::vector<std::string>> lent_;
    // The received lines as strings: the caller's, or those lent to the model.
    [[nodiscard]] const std::vector<std::string>& HeldLines() const { return lent_ ? *lent_ : lines_; }
    // The views of a message held as bytes, made when first needed: a message that goes
    // out unchanged needs none.
    const std::vector<std::string_view>& Views();

    // Held as bytes: the received message; lines_ then stays as the caller gave it.
    bool fromBytes_ = false;
    std::string_view bytes_;
    std::optional<std::vector<std::string_view>> views_;
    std::vector<std::string> madeLines_;  // Lines() of a message held as bytes
    bool held_ = true;
    bool written_ = false;  // the write was tried
    bool kept_ = false;
    bool taken_ = false;
    bool plainLines_ = false;  // no line holds a CR or LF
    std::optional<std::vector<std::string>> shortForm_;
    int fd_ = -1;  // the written backup, open for reading back
    std::size_t lineCount_ = 0;
    std::string fileName_;
    std::string path_;
    std::string failure_;
};

}  // namespace gatemoor
