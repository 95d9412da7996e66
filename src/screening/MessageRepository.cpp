#include "screening/MessageRepository.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "foundation/CommaText.h"
#include "foundation/Time.h"
#include "mail/EmailDecoders.h"
#include "screening/EmailInfo.h"
#include "screening/ProcessingOptions.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilProgress.h"

namespace gatemoor {

namespace fs = std::filesystem;

namespace {

// The list indexes, in the order in which the repository searches its lists.
enum ListIndex : std::size_t {
    kUnprocessedIncoming = 0,
    kProcessedIncoming,
    kUnprocessedOutgoing,
    kProcessedOutgoing,
    kPurgatory,
    kTrash,
    kListCount
};

constexpr std::string_view kAlsoLine = "Also:";

struct GlobalList {
    std::mutex mutex;
    std::shared_ptr<TMsgReposList> list;
};

GlobalList& Global() {
    static GlobalList global;
    return global;
}

// A copy of the global list, so that a lookup that runs while the program ends keeps
// the list alive until it is done.
std::shared_ptr<TMsgReposList> GlobalListCopy() {
    GlobalList& global = Global();
    std::lock_guard guard(global.mutex);
    return global.list;
}

std::uint32_t RandomUInt32() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

}  // namespace

std::string GenerateUidl() {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", RandomUInt32());
    return "Vornsmithy" + std::string(digits) + FormatDateTime(".yyyy.mm.dd.hh.nn.ss", Now());
}

// --- TMessageRepository ---

TMessageRepository::TMessageRepository() : lock_("MessageRepository_CS") {
    for (std::size_t i = 0; i < kListCount; ++i)
        lists_.push_back(std::make_unique<TEmailMsgList>(this));
}

TMessageRepository::~TMessageRepository() {
    // Last to first, the order in which the lists were made.
    while (!lists_.empty())
        lists_.pop_back();
    std::lock_guard guard(recordsMutex_);
    for (auto& [id, record] : records_)
        ReleaseEmailInfo(record);
    records_.clear();
}

std::string TMessageRepository::User() const {
    CriticalSectionGuard guard(lock_);
    return user_;
}

bool TMessageRepository::Load(std::string_view user) {
    if (user.empty()) return false;
    CriticalSectionGuard guard(lock_);
    struct Step {
        ListIndex list;
        std::string (*folder)(std::string_view);
        std::string_view progress;  // empty: loaded without a progress report
    };
    static constexpr Step kSteps[] = {
        {kUnprocessedIncoming, &UnprocessedIncomingFolder,
         "Loading Unprocessed Incoming E-mail Messages"},
        {kProcessedIncoming, &ProcessedIncomingFolder,
         "Loading Processed Incoming E-mail Messages"},
        {kUnprocessedOutgoing, &UnprocessedOutgoingFolder,
         "Loading Unprocessed Outgoing E-mail Messages"},
        {kProcessedOutgoing, &ProcessedOutgoingFolder,
         "Loading Processed Outgoing E-mail Messages"},
        {kPurgatory, &PurgatoryFolder, "Loading E-mail Messages in the Holdbay"},
        {kTrash, &TrashFolder, {}},
    };
    user_ = std::string(user);
    for (const Step& step : kSteps) {
        if (!step.progress.empty() && ReportProgress(step.progress)) return false;
        TEmailMsgList& list = *lists_[step.list];
        list.SetUserId(user_);
        list.LoadFolder(step.folder(user));
    }
    return true;
}

bool TMessageRepository::ChangeUser(std::string_view user) {
    CriticalSectionGuard guard(lock_);
    if (!user_.empty()) {
        const std::string from = MessagesFolder(user_);
        const std::string to = MessagesFolder(user);
        std::error_code error;
        // With a single user both names give one folder, which stays where it is.
        if (from != to) fs::rename(from, to, error);
        if (!error) {
            user_ = std::string(user);
            for (auto& list : lists_)
                list->SetUserId(user_);
        }
    }
    return !user_.empty();
}

bool TMessageRepository::MoveMailMessage(TEmailMsg& message, TEmailMsgList& from,
                                         TEmailMsgList& to) {
    CriticalSectionGuard guard(lock_);
    if (&from == &to) return true;
    if (from.IndexOf(&message) < 0) return false;
    to.Add(&message);
    from.Remove(&message);
    return true;
}

bool TMessageRepository::MoveToPurgatory(TEmailMsg& message, std::string_view text) {
    try {
        CriticalSectionGuard guard(lock_);

        // Only a message of the repository's lists gets a reason in its record.
        TEmailMsgList& purgatory = *lists_[kPurgatory];
        TEmailMsgList* from = message.List();
        if (!Holds(from)) {
            from = nullptr;
            for (std::size_t i : {kUnprocessedIncoming, kProcessedIncoming, kUnprocessedOutgoing,
                                  kProcessedOutgoing, kTrash}) {
                if (lists_[i]->IndexOf(&message) >= 0) {
                    from = lists_[i].get();
                    break;
                }
            }
            if (from == nullptr) return false;
        }

        std::vector<std::string> lines = SplitLines(text);
        std::erase_if(lines, [](const std::string& line) { return line.empty(); });
        TEmailInfo& info = RecordOf(message);
        if (info.PurgatoryText().empty()) {
            info.SetPurgatoryText(ToCommaText(lines));
        } else {
            std::vector<std::string> items = FromCommaText(info.PurgatoryText());
            items.emplace_back(kAlsoLine);
            items.insert(items.end(), lines.begin(), lines.end());
            info.SetPurgatoryText(ToCommaText(items));
        }

        if (from == &purgatory) return true;
        message.SendTime(Now() + CopyProcessingOptions().PurgatoryHoldDays);
        return MoveMailMessage(message, *from, purgatory);
    } catch (const std::exception&) {
        return false;
    }
}

TEmailMsg* TMessageRepository::FindById(int id) const {
    for (const auto& list : lists_)
        if (TEmailMsg* message = list->FindByContentId(id)) return message;
    return nullptr;
}

TEmailInfo* TMessageRepository::RetainInfoById(int id) const {
    for (const auto& list : lists_) {
        CriticalSectionGuard guard(list->Lock());
        if (list->FindByContentId(id) == nullptr) continue;
        // The message belongs to its owner's thread: the record is read from its file
        // here, not from the message.
        std::lock_guard recordsGuard(recordsMutex_);
        TEmailInfo*& record = records_[id];
        if (record == nullptr) {
            record = NewEmailInfo();
            (void)record->Load(id);
        }
        if (RetainEmailInfo(record)) return record;
    }
    return nullptr;
}

TEmailInfo& TMessageRepository::RecordOf(TEmailMsg& message) {
    // Asked first: it loads the message, whose file may give it its content id.
    const std::string stored = message.Property(kContentIdProperty);
    std::lock_guard guard(recordsMutex_);
    const int id = message.ContentId();
    if (const auto found = records_.find(id); found != records_.end()) return *found->second;
    TEmailInfo* record = NewEmailInfo();
    if (stored == std::to_string(id)) {
        (void)record->Load(id);
    } else {
        // An id the message drew: a record another message left may have it.
        record->NewId(id);
        if (record->Id() != id) {
            message.SetContentId(record->Id());
            message.MarkModified();
        }
    }
    const auto [place, added] = records_.emplace(record->Id(), record);
    if (!added) ReleaseEmailInfo(record);
    return *place->second;
}

std::string TMessageRepository::Uidl(TEmailMsg& message) {
    if (RecordOf(message).UIDL().empty()) SetUidl(message, GenerateUidl());
    return RecordOf(message).UIDL();
}

void TMessageRepository::SetUidl(TEmailMsg& message, std::string_view uidl) {
    if (uidl == RecordOf(message).UIDL()) return;
    if (TEmailMsgList* list = message.List()) {
        CriticalSectionGuard listGuard(list->Lock());
        for (int i = list->Count() - 1; i >= 0; --i) {
            TEmailMsg* other = list->Items(i);
            if (other == nullptr || other == &message) continue;
            if (RecordOf(*other).UIDL() != uidl) continue;
            if (list->Owner() != nullptr) (void)list->Owner()->MoveToPurgatory(*other, kDuplicateUidlReason);
        }
    }
    RecordOf(message).SetUIDL(std::string(uidl));
}

void TMessageRepository::MessageSaving(TEmailMsg& message) {
    (void)RecordOf(message).Save();
}

bool TMessageRepository::Holds(const TEmailMsgList* list) const {
    return list != nullptr && std::any_of(lists_.begin(), lists_.end(),
                                          [list](const auto& own) { return own.get() == list; });
}

// --- TMsgReposList ---

TMsgReposList::TMsgReposList() : lock_("MsgReposList_CS") {}

TMsgReposList::~TMsgReposList() {
    while (!repositories_.empty())
        repositories_.pop_back();
}

TMessageRepository& TMsgReposList::RepositoryFor(std::string_view) {
    CriticalSectionGuard guard(lock_);
    if (!repositories_.empty()) return *repositories_.front();
    auto repository = std::make_unique<TMessageRepository>();
    repository->Load(kSingleUserName);
    repositories_.push_back(std::move(repository));
    return *repositories_.back();
}

TEmailMsg* TMsgReposList::FindMessageById(int id) const {
    try {
        CriticalSectionGuard guard(lock_);
        for (const auto& repository : repositories_)
            if (TEmailMsg* message = repository->FindById(id)) return message;
    } catch (const std::exception&) {
    }
    return nullptr;
}

TEmailInfo* TMsgReposList::RetainInfoById(int id) const {
    try {
        CriticalSectionGuard guard(lock_);
        for (const auto& repository : repositories_)
            if (TEmailInfo* info = repository->RetainInfoById(id)) return info;
    } catch (const std::exception&) {
    }
    return nullptr;
}

int TMsgReposList::Count() const {
    CriticalSectionGuard guard(lock_);
    return static_cast<int>(repositories_.size());
}

TMessageRepository* TMsgReposList::Items(int i) const {
    CriticalSectionGuard guard(lock_);
    if (i < 0 || i >= static_cast<int>(repositories_.size())) return nullptr;
    return repositories_[static_cast<std::size_t>(i)].get();
}

int TMsgReposList::Add(std::unique_ptr<TMessageRepository> repository) {
    if (!repository) return -1;
    CriticalSectionGuard guard(lock_);
    repositories_.push_back(std::move(repository));
    return static_cast<int>(repositories_.size()) - 1;
}

// --- the program's list ---

void MsgReposListModuleStart() {
    {
        GlobalList& global = Global();
        std::lock_guard guard(global.mutex);
        if (global.list) return;
        global.list = std::make_shared<TMsgReposList>();
    }
    SetEmailInfoLookup([](int id) -> TEmailInfo* {
        const std::shared_ptr<TMsgReposList> list = GlobalListCopy();
        return list ? list->RetainInfoById(id) : nullptr;
    });
}

void MsgReposListModuleEnd() {
    SetEmailInfoLookup({});
    std::shared_ptr<TMsgReposList> list;
    {
        GlobalList& global = Global();
        std::lock_guard guard(global.mutex);
        list = std::move(global.list);
    }
    // The messages are saved and freed here, outside the global's mutex.
    list.reset();
}

TMsgReposList* GlobalMsgReposList() {
    return GlobalListCopy().get();
}

}  // namespace gatemoor
