// The message store: one user's six message folders (TMessageRepository) and the one
// list of repositories that the program keeps (TMsgReposList). The repository keeps the
// information records of the messages it holds (their UIDLs and purgatory reasons among
// them) and shares each with whoever asks GetEmailInfo for its id.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/VornCriticalSections.h"
#include "mail/EmailMsg.h"

namespace gatemoor {

class TEmailInfo;

// The user every repository belongs to while the system runs for a single user.
inline constexpr std::string_view kSingleUserName = "SingleUser";
// The reason a duplicate UIDL sends the older copy to the purgatory.
inline constexpr std::string_view kDuplicateUidlReason =
    "The server returned two messages with the same unique identifier.  To avoid "
    "duplicates this copy was sent to the Holdbay.";

// "Vornsmithy" + 8 upper-case hex digits + ".yyyy.mm.dd.hh.nn.ss" (local time).
[[nodiscard]] std::string GenerateUidl();

class TMessageRepository final : public TEmailMsgListOwner {
public:
    // Six empty lists, owned by this repository; no user yet.
    TMessageRepository();
    // The lists save what they hold before they go, then the records are released (the
    // last holder of each writes its file).
    ~TMessageRepository() override;
    TMessageRepository(const TMessageRepository&) = delete;
    TMessageRepository& operator=(const TMessageRepository&) = delete;

    // The lock "MessageRepository_CS".
    [[nodiscard]] TMutexCriticalSection& Lock() const { return lock_; }
    [[nodiscard]] std::string User() const;

    // Loads the six lists from the user's folders (creating missing folders), reporting
    // progress before each of the first five. Nothing for an empty user. False when the
    // user is empty or the calling worker was asked to stop.
    bool Load(std::string_view user);
    // Renames the old user's Messages folder to the new user's; on success the new user
    // is the repository's. Whether the repository has a user afterwards.
    bool ChangeUser(std::string_view user);
    // Moves the message from `from` to `to` (its file too). True when `from` held it, or
    // when both are the same list.
    bool MoveMailMessage(TEmailMsg& message, TEmailMsgList& from, TEmailMsgList& to);
    // Records the reasons (lines of `text`) in the message's purgatory text, after
    // "Also:" when it had reasons already, and moves the message to the purgatory with
    // its send time set to now plus the hold time. False, with nothing recorded, when the
    // message is in none of the repository's lists; false on any error.
    bool MoveToPurgatory(TEmailMsg& message, std::string_view text) override;
    // The message with that content id, searched in the order unprocessed incoming,
    // processed incoming, unprocessed outgoing, processed outgoing, purgatory, trash.
    [[nodiscard]] TEmailMsg* FindById(int id) const;
    // The record of the message with that content id with one reference taken for the
    // caller (see RetainEmailInfo), or null.
    [[nodiscard]] TEmailInfo* RetainInfoById(int id) const;

    // The information record of `message` (loaded first), which the repository keeps
    // from the first time it is asked for until it ends: read from the file its content
    // id names when the message's file stores that id; else a new record, under another
    // id than the message drew when a record file has that one (the message then takes
    // the record's id and is marked modified, so that it stores it).
    [[nodiscard]] TEmailInfo& RecordOf(TEmailMsg& message);
    // The record's UIDL, generated when empty.
    std::string Uidl(TEmailMsg& message);
    // Nothing when `uidl` is the message's already. Otherwise every other message of the
    // message's list with that UIDL (last to first) goes to the purgatory first (through
    // the list's owner), then the record takes it.
    void SetUidl(TEmailMsg& message, std::string_view uidl);
    // A message of one of the lists is writing its file: its record is settled and
    // written first, so that the content id the file stores names it.
    void MessageSaving(TEmailMsg& message) override;

    [[nodiscard]] TEmailMsgList& UnprocessedIncoming() const { return *lists_[0]; }
    [[nodiscard]] TEmailMsgList& ProcessedIncoming() const { return *lists_[1]; }
    [[nodiscard]] TEmailMsgList& UnprocessedOutgoing() const { return *lists_[2]; }
    [[nodiscard]] TEmailMsgList& ProcessedOutgoing() const { return *lists_[3]; }
    [[nodiscard]] TEmailMsgList& Purgatory() const { return *lists_[4]; }
    [[nodiscard]] TEmailMsgList& Trash() const { return *lists_[5]; }
    // Whether `list` is one of the six.
    [[nodiscard]] bool Holds(const TEmailMsgList* list) const;

private:
    mutable TMutexCriticalSection lock_;
    std::string user_;
    std::vector<std::unique_ptr<TEmailMsgList>> lists_;
    // The records asked for, by id, each with the repository's reference. Taken last and
    // alone: nothing is called out while it is held.
    mutable std::mutex recordsMutex_;
    mutable std::unordered_map<int, TEmailInfo*> records_;
};

// The repositories of the program, owned by the list.
class TMsgReposList {
public:
    TMsgReposList();
    ~TMsgReposList();
    TMsgReposList(const TMsgReposList&) = delete;
    TMsgReposList& operator=(const TMsgReposList&) = delete;

    // The lock "MsgReposList_CS".
    [[nodiscard]] TMutexCriticalSection& Lock() const { return lock_; }

    // Single-user mode: the first repository; when there is none, a new one loaded for
    // kSingleUserName and added. `user` is not consulted.
    TMessageRepository& RepositoryFor(std::string_view user);
    // FindById on each repository in order; null when none has it or on an error.
    [[nodiscard]] TEmailMsg* FindMessageById(int id) const;
    // The record of a held message with one reference taken for the caller, or null.
    [[nodiscard]] TEmailInfo* RetainInfoById(int id) const;
    [[nodiscard]] int Count() const;
    // Null for an index outside 0..Count()-1.
    [[nodiscard]] TMessageRepository* Items(int i) const;
    // Takes ownership; the repository's index.
    int Add(std::unique_ptr<TMessageRepository> repository);

private:
    mutable TMutexCriticalSection lock_;
    std::vector<std::unique_ptr<TMessageRepository>> repositories_;
};

// The program's repository list: created at start, which also makes GetEmailInfo share
// the records of held messages, and freed at the end. Start on a started module does
// nothing.
void MsgReposListModuleStart();
void MsgReposListModuleEnd();
// The list between start and end; null otherwise.
[[nodiscard]] TMsgReposList* GlobalMsgReposList();

}  // namespace gatemoor
