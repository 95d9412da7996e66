/*
 * Tests TMessageRepository and TMsgReposList. The areas covered are loading the six per-user
 * folders, moving messages between lists together with their files, and holding messages in the
 * purgatory with reasons and a hold time. Further tests cover UIDL generation and duplicate
 * detection, lookup by content id, changing the user, and sharing TEmailInfo records through the
 * global repository list. Each test starts from a wiped messages folder and default processing
 * options. Messages are mostly built by writing a file into a list's folder and attaching a new
 * TEmailMsg to that list. Tests that write record files under EmailInfoFolder remove those files
 * themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/CommaText.h"
#include "foundation/Time.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailMsg.h"
#include "screening/EmailInfo.h"
#include "screening/MessageRepository.h"
#include "screening/ProcessingOptions.h"
#include "support/TestSupport.h"
#include "util/VornUtilFolders.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Builds a minimal CRLF message. Its subject later reappears at the start of a moved file's name,
// with spaces turned into underscores.
std::string MessageText(const std::string& subject) {
    return "From: a@example.org\r\nSubject: " + subject + "\r\n\r\nHello.\r\n";
}

// Sorting makes the result independent of directory iteration order. The folder must exist,
// because fs::directory_iterator throws on a missing path.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every test starts from an empty message store of its own.
class MessageRepositoryTest : public ::testing::Test {
protected:
    // Removing the whole messages folder means Load sees empty lists unless the test writes files
    // first. Resetting the options keeps a hold time set by one test from reaching the next.
    void SetUp() override {
        fs::remove_all(MessagesFolder());
        SetProcessingOptions(TProcessingOptions{});
    }
    // Resetting again here leaves the defaults and an empty folder for whatever runs after this
    // suite.
    void TearDown() override {
        SetProcessingOptions(TProcessingOptions{});
        fs::remove_all(MessagesFolder());
    }

    // A message read from a file placed in `list`'s folder.
    static TEmailMsg* AddFileMessage(TEmailMsgList& list, const std::string& name,
                                     const std::string& subject) {
        // The file sits in the list's own folder, so a later move has to carry the file along with
        // the message.
        const std::string path = list.Folder() + "/" + name;
        WriteFile(path, MessageText(subject));
        // Constructing with &list attaches the message to that list, and List() then reports it;
        // the file name is where the message's text is read from.
        auto* message = new TEmailMsg(&list);
        message->SetFileName(path);
        return message;
    }
};

// b.EML is counted, so the extension match ignores case. Two files in UnProcessedIncoming give a
// count of 2.
TEST_F(MessageRepositoryTest, LoadReadsTheSixFolders) {
    WriteFile(UnprocessedIncomingFolder() + "/a.eml", MessageText("a"));
    WriteFile(UnprocessedIncomingFolder() + "/b.EML", MessageText("b"));
    WriteFile(PurgatoryFolder() + "/held.eml", MessageText("held"));
    WriteFile(TrashFolder() + "/gone.eml", MessageText("gone"));

    TMessageRepository repository;
    // An empty user name is refused and leaves User() empty.
    EXPECT_FALSE(repository.Load(""));
    EXPECT_EQ(repository.User(), "");
    ASSERT_TRUE(repository.Load("someone"));
    EXPECT_EQ(repository.User(), "someone");

    // Lists are held by reference because they live inside the repository; the folder names keep
    // their mixed case exactly.
    const struct {
        const char* name;
        TEmailMsgList& list;
        std::string folder;
        int count;
    } cases[] = {
        {"unprocessed incoming", repository.UnprocessedIncoming(), "UnProcessedIncoming", 2},
        {"processed incoming", repository.ProcessedIncoming(), "ProcessedIncoming", 0},
        {"unprocessed outgoing", repository.UnprocessedOutgoing(), "UnprocessedOutGoing", 0},
        {"processed outgoing", repository.ProcessedOutgoing(), "ProcessedOutGoing", 0},
        {"purgatory", repository.Purgatory(), "Purgatory", 1},
        {"trash", repository.Trash(), "Trash", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.list.Folder(), MessagesFolder() + "/" + c.folder);
        EXPECT_EQ(c.list.Count(), c.count);
        EXPECT_EQ(c.list.UserId(), "someone");
        EXPECT_EQ(c.list.Owner(), &repository);
        EXPECT_TRUE(repository.Holds(&c.list));
        // Load creates every folder, even those nothing was written into, such as
        // ProcessedOutGoing.
        EXPECT_TRUE(fs::is_directory(c.list.Folder()));
    }
    // A default-built list belongs to no repository; Holds also rejects nullptr.
    TEmailMsgList foreign;
    EXPECT_FALSE(repository.Holds(&foreign));
    EXPECT_FALSE(repository.Holds(nullptr));
}

TEST_F(MessageRepositoryTest, MoveMailMessageMovesMessageAndFile) {
    TMessageRepository repository;
    ASSERT_TRUE(repository.Load(kSingleUserName));
    TEmailMsgList& from = repository.UnprocessedIncoming();
    TEmailMsgList& to = repository.ProcessedIncoming();
    TEmailMsg* message = AddFileMessage(from, "m.eml", "Moved along");

    // A list that does not hold the message changes nothing.
    EXPECT_FALSE(repository.MoveMailMessage(*message, to, repository.Trash()));
    EXPECT_EQ(message->List(), &from);
    // Moving a message from a list to that same list reports success yet leaves it where it was.
    EXPECT_TRUE(repository.MoveMailMessage(*message, from, from));
    EXPECT_EQ(message->List(), &from);

    // A real move takes the message out of from's list and its file out of from's folder. The file
    // is renamed after the subject with a parenthesised suffix, and FileName follows it.
    EXPECT_TRUE(repository.MoveMailMessage(*message, from, to));
    EXPECT_EQ(from.Count(), 0);
    EXPECT_EQ(to.IndexOf(message), 0);
    EXPECT_EQ(message->List(), &to);
    EXPECT_TRUE(NamesIn(from.Folder()).empty());
    const auto names = NamesIn(to.Folder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Moved_along(")) << names[0];
    EXPECT_EQ(message->FileName(), to.Folder() + "/" + names[0]);
    // The content survives the rename unchanged.
    EXPECT_EQ(ReadFile(message->FileName()), MessageText("Moved along"));
}

TEST_F(MessageRepositoryTest, MoveToPurgatoryRecordsTheReasonsAndHoldsTheMessage) {
    TProcessingOptions options;
    // The hold is given in days, in the same units as Now(). The send time is expected between
    // before + 2.5 and after + 2.5, which tolerates the clock moving during the call.
    options.PurgatoryHoldDays = 2.5;
    SetProcessingOptions(options);
    TMessageRepository repository;
    ASSERT_TRUE(repository.Load(kSingleUserName));
    TEmailMsg* message = AddFileMessage(repository.ProcessedIncoming(), "p.eml", "Suspect");

    const double before = Now();
    // The reason text is split at line breaks and its blank line dropped, leaving two entries
    // stored as comma text.
    ASSERT_TRUE(repository.MoveToPurgatory(*message, "First reason\r\n\r\nSecond reason\r\n"));
    const double after = Now();
    EXPECT_EQ(message->List(), &repository.Purgatory());
    EXPECT_EQ(repository.ProcessedIncoming().Count(), 0);
    EXPECT_EQ(FromCommaText(repository.RecordOf(*message).PurgatoryText()),
              (Lines{"First reason", "Second reason"}));
    const double held = message->GetSendTime();
    EXPECT_GE(held, before + 2.5);
    EXPECT_LE(held, after + 2.5);
    // The hold time is also written to the message as its SendTime property.
    EXPECT_FALSE(message->Property("SendTime").empty());
    const auto names = NamesIn(repository.Purgatory().Folder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Suspect(")) << names[0];

    // Held already: the new reasons follow "Also:", the hold time stays.
    ASSERT_TRUE(repository.MoveToPurgatory(*message, "Third reason"));
    EXPECT_EQ(FromCommaText(repository.RecordOf(*message).PurgatoryText()),
              (Lines{"First reason", "Second reason", "Also:", "Third reason"}));
    // A second hold keeps the first hold time rather than starting a new one.
    EXPECT_EQ(message->GetSendTime(), held);
    EXPECT_EQ(repository.Purgatory().Count(), 1);
}

// A message in an unowned list and a loose message with no list are both refused; neither is moved
// and the purgatory stays empty.
TEST_F(MessageRepositoryTest, MoveToPurgatoryNeedsAMessageOfTheRepository) {
    TMessageRepository repository;
    ASSERT_TRUE(repository.Load(kSingleUserName));
    TEmailMsgList foreign;
    auto* inForeignList = new TEmailMsg(&foreign);
    TEmailMsg loose;
    EXPECT_FALSE(repository.MoveToPurgatory(*inForeignList, "reason"));
    EXPECT_FALSE(repository.MoveToPurgatory(loose, "reason"));
    EXPECT_EQ(inForeignList->List(), &foreign);
    EXPECT_EQ(repository.Purgatory().Count(), 0);
}

TEST_F(MessageRepositoryTest, DuplicateUidlSendsTheOtherCopyToThePurgatory) {
    TMessageRepository repository;
    ASSERT_TRUE(repository.Load(kSingleUserName));
    TEmailMsgList& incoming = repository.UnprocessedIncoming();
    TEmailMsg* older = AddFileMessage(incoming, "older.eml", "Older copy");
    TEmailMsg* unrelated = AddFileMessage(incoming, "unrelated.eml", "Unrelated");
    TEmailMsg* newer = AddFileMessage(incoming, "newer.eml", "Newer copy");
    // The copies already carry the identifiers the server gave them.
    repository.RecordOf(*older).SetUIDL("UIDL-42");
    repository.RecordOf(*unrelated).SetUIDL("UIDL-7");
    repository.RecordOf(*newer).SetUIDL("UIDL-9");

    // Giving newer the UIDL that older already carries sends older, the other copy, to the
    // purgatory with kDuplicateUidlReason. The message whose UIDL was set stays put with no
    // purgatory text, and unrelated is untouched.
    repository.SetUidl(*newer, "UIDL-42");
    EXPECT_EQ(repository.Uidl(*newer), "UIDL-42");
    EXPECT_EQ(older->List(), &repository.Purgatory());
    EXPECT_EQ(FromCommaText(repository.RecordOf(*older).PurgatoryText()),
              (Lines{std::string(kDuplicateUidlReason)}));
    EXPECT_EQ(incoming.Count(), 2);
    EXPECT_GE(incoming.IndexOf(newer), 0);
    EXPECT_GE(incoming.IndexOf(unrelated), 0);
    EXPECT_TRUE(repository.RecordOf(*newer).PurgatoryText().empty());
    const auto held = NamesIn(repository.Purgatory().Folder());
    ASSERT_EQ(held.size(), 1u);
    // The held copy's file moves too and is named after its subject.
    EXPECT_TRUE(held[0].starts_with("Older_copy(")) << held[0];

    // Setting the same value again finds nothing to move.
    repository.SetUidl(*newer, "UIDL-42");
    // Neither count changes on the repeated call.
    EXPECT_EQ(incoming.Count(), 2);
    EXPECT_EQ(repository.Purgatory().Count(), 1);
}

TEST_F(MessageRepositoryTest, GeneratedUidlAndSettingItTwice) {
    const std::string uidl = GenerateUidl();
    EXPECT_TRUE(std::regex_match(uidl, std::regex(R"(Vornsmithy[0-9A-F]{8}\.\d{4}\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d)")))
        << uidl;
    TMessageRepository repository;
    ASSERT_TRUE(repository.Load(kSingleUserName));
    TEmailMsg* message = AddFileMessage(repository.UnprocessedIncoming(), "m.eml", "Mine");
    // Asking for the UIDL of a message that has none generates one; later calls return that same
    // value.
    const std::string generated = repository.Uidl(*message);
    EXPECT_TRUE(generated.starts_with("Vornsmithy")) << generated;
    EXPECT_EQ(repository.Uidl(*message), generated) << "generated once";
    repository.SetUidl(*message, "abc");
    // Setting the same value twice leaves it in place.
    repository.SetUidl(*message, "abc");
    EXPECT_EQ(repository.Uidl(*message), "abc");
}

// A held message's record is the one its file's content id names; an id the message drew
// itself is drawn again when another message's record file has it, so that saving the
// message never writes over that record, and the file then names the new record.
TEST_F(MessageRepositoryTest, AHeldMessagesRecordIsTheOneItsContentIdNames) {
    // Record files live in EmailInfoFolder as <id>.dat and hold key=value lines.
    const auto recordFile = [](int id) {
        return EmailInfoFolder() + "/" + std::to_string(id) + ".dat";
    };
    const int storedId = 7101;
    const int takenId = 7102;
    // Record 7101 belongs to the stored message; 7102 belongs to some other message and must
    // survive untouched.
    WriteFile(recordFile(storedId), "UIDL=stored\r\n");
    WriteFile(recordFile(takenId), "UIDL=another message\r\n");
    {
        TMessageRepository repository;
        ASSERT_TRUE(repository.Load(kSingleUserName));
        TEmailMsgList& incoming = repository.UnprocessedIncoming();
        const std::string path = incoming.Folder() + "/stored.eml";
        // The X-SMTP header line carries the content id, so reading the file ties the message to
        // record 7101.
        WriteFile(path, "X-SMTP: ContentId=" + std::to_string(storedId) + "\r\n" + MessageText("Stored"));
        auto* stored = new TEmailMsg(&incoming);
        stored->SetFileName(path);
        EXPECT_EQ(repository.RecordOf(*stored).UIDL(), "stored");
        EXPECT_EQ(stored->ContentId(), storedId);
        // Taking the id from the file does not mark the message modified.
        EXPECT_FALSE(stored->IsModified());

        auto* drawn = new TEmailMsg(&incoming);
        // This message is built from raw lines rather than a file and is then handed the taken id.
        Lines lines = SplitLines(MessageText("Drawn"));
        ASSERT_TRUE(drawn->SetRawMail(lines));
        drawn->SetContentId(takenId);
        // Setting the UIDL draws a fresh id, because a record file for 7102 already exists.
        repository.SetUidl(*drawn, "mine");
        EXPECT_NE(drawn->ContentId(), takenId);
        EXPECT_EQ(repository.RecordOf(*drawn).Id(), drawn->ContentId());
        // Saving writes the message file headed by the new id and a record file holding only the
        // UIDL.
        ASSERT_TRUE(drawn->Save());
        const std::string file = ReadFile(drawn->FileName());
        EXPECT_TRUE(file.starts_with("X-SMTP: ContentId=" + std::to_string(drawn->ContentId()) + "\r\n"))
            << file.substr(0, 40);
        EXPECT_EQ(ReadFile(recordFile(drawn->ContentId())), "UIDL=mine\r\n");
        // The drawn record is removed so the folder is left as the test found it.
        fs::remove(recordFile(drawn->ContentId()));
    }
    // Once the repository is destroyed, both pre-existing records still hold their original text.
    EXPECT_EQ(ReadFile(recordFile(takenId)), "UIDL=another message\r\n");
    EXPECT_EQ(ReadFile(recordFile(storedId)), "UIDL=stored\r\n");
    fs::remove(recordFile(storedId));
    fs::remove(recordFile(takenId));
}

TEST_F(MessageRepositoryTest, FindByIdSearchesTheListsInOrder) {
    TMessageRepository repository;
    ASSERT_TRUE(repository.Load(kSingleUserName));
    auto* held = new TEmailMsg(&repository.Purgatory());
    auto* incoming = new TEmailMsg(&repository.ProcessedIncoming());
    auto* trashed = new TEmailMsg(&repository.Trash());
    held->SetContentId(5001);
    incoming->SetContentId(5001);
    trashed->SetContentId(5002);
    // Both held and incoming carry 5001, yet the processed incoming message is returned, so that
    // list is searched before the purgatory.
    EXPECT_EQ(repository.FindById(5001), incoming);
    EXPECT_EQ(repository.FindById(5002), trashed);
    EXPECT_EQ(repository.FindById(5003), nullptr);
}

TEST_F(MessageRepositoryTest, ChangeUserNeedsAUser) {
    TMessageRepository repository;
    // Before Load there is no user, so ChangeUser fails and User() stays empty.
    EXPECT_FALSE(repository.ChangeUser("other"));
    EXPECT_EQ(repository.User(), "");

    ASSERT_TRUE(repository.Load(kSingleUserName));
    WriteFile(repository.Trash().Folder() + "/kept.eml", MessageText("kept"));
    // One user only: both names share the folder, which stays with its files.
    EXPECT_TRUE(repository.ChangeUser("other"));
    EXPECT_EQ(repository.User(), "other");
    EXPECT_EQ(repository.Trash().UserId(), "other");
    // TrashFolder("other") resolves to the same folder, so the file is still there.
    EXPECT_TRUE(fs::exists(TrashFolder("other") + "/kept.eml"));
}

TEST_F(MessageRepositoryTest, RepositoryListMakesOneSingleUserRepository) {
    WriteFile(UnprocessedIncomingFolder() + "/a.eml", MessageText("a"));
    TMsgReposList list;
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Items(0), nullptr);

    // The name passed is ignored: the repository is loaded for kSingleUserName and already sees
    // the file written above. A second call returns the same repository.
    TMessageRepository& first = list.RepositoryFor("alice");
    EXPECT_EQ(first.User(), kSingleUserName);
    EXPECT_EQ(first.UnprocessedIncoming().Count(), 1);
    EXPECT_EQ(&list.RepositoryFor("bob"), &first);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0), &first);
    // Indexes past the end give nullptr rather than failing.
    EXPECT_EQ(list.Items(1), nullptr);

    auto* message = new TEmailMsg(&first.ProcessedOutgoing());
    message->SetContentId(6001);
    EXPECT_EQ(list.FindMessageById(6001), message);
    EXPECT_EQ(list.FindMessageById(6002), nullptr);

    // An added repository need not be loaded. Add returns its index, or -1 for nullptr, and
    // FindMessageById then searches it too.
    auto second = std::make_unique<TMessageRepository>();
    TMessageRepository* secondAddress = second.get();
    auto* other = new TEmailMsg(&second->Trash());
    other->SetContentId(6003);
    EXPECT_EQ(list.Add(std::move(second)), 1);
    EXPECT_EQ(list.Add(nullptr), -1);
    EXPECT_EQ(list.Items(1), secondAddress);
    EXPECT_EQ(list.FindMessageById(6003), other);
}

TEST_F(MessageRepositoryTest, HeldMessagesShareTheirRecord) {
    const int heldId = 7001;
    const int looseId = 7002;
    const auto recordFile = [](int id) {
        return EmailInfoFolder() + "/" + std::to_string(id) + ".dat";
    };
    // Deleting both record files first means neither id starts with a stored record.
    fs::remove(recordFile(heldId));
    fs::remove(recordFile(looseId));

    // The module start creates the global list; the module end destroys it again.
    MsgReposListModuleStart();
    ASSERT_NE(GlobalMsgReposList(), nullptr);
    TMessageRepository& repository = GlobalMsgReposList()->RepositoryFor(kSingleUserName);
    auto* message = new TEmailMsg(&repository.UnprocessedIncoming());
    message->SetContentId(heldId);
    TEmailInfo& record = repository.RecordOf(*message);
    EXPECT_EQ(record.Id(), heldId);
    const int references = record.References();

    TEmailInfo* shared = nullptr;
    // While a repository message holds the id, GetEmailInfo returns true with that same record and
    // one more reference; ReleaseEmailInfo takes the reference back.
    EXPECT_TRUE(GetEmailInfo(heldId, shared));
    EXPECT_EQ(shared, &record);
    EXPECT_EQ(record.References(), references + 1);
    ReleaseEmailInfo(shared);
    EXPECT_EQ(record.References(), references);

    TEmailInfo* fresh = nullptr;
    // An id no message holds gives false and a new record with a single reference.
    EXPECT_FALSE(GetEmailInfo(looseId, fresh));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, &record);
    EXPECT_EQ(fresh->Id(), looseId);
    EXPECT_EQ(fresh->References(), 1);
    ReleaseEmailInfo(fresh);

    // Once the list is gone, nothing is shared any more.
    record.SetUIDL("saved-on-release");
    // Ending the module saves the record. Afterwards GetEmailInfo reads it back from its file with
    // the UIDL set above and a single reference.
    MsgReposListModuleEnd();
    EXPECT_EQ(GlobalMsgReposList(), nullptr);
    TEmailInfo* afterwards = nullptr;
    EXPECT_TRUE(GetEmailInfo(heldId, afterwards));
    ASSERT_NE(afterwards, nullptr);
    EXPECT_EQ(afterwards->UIDL(), "saved-on-release");
    EXPECT_EQ(afterwards->References(), 1);
    ReleaseEmailInfo(afterwards);
    fs::remove(recordFile(heldId));
}

}  // namespace
}  // namespace gatemoor
