// One e-mail message as the system keeps it (TEmailMsg), the folder lists that hold
// messages as ".eml" files (TEmailMsgList), and the store of message/partial pieces.
//
// A message is loaded lazily from its file and parsed lazily into a main header and a
// part tree. Its file is the message text, optionally after a first line "X-SMTP: "
// holding the stored properties as comma text. On destruction a message saves or
// deletes its own file by fixed rules, so that nothing a user has not deleted is lost.
//
// A message, its headers and its parts belong to one thread at a time and take no
// lock: the screening makes a message for each one it screens and drops it when done.
// A message held in a folder list belongs to the list's owner; other threads only look
// for it by content id, under the list's lock.
//
// What is known about a message beyond its text (its information record, its UIDL, the
// findings, the notice and report of a screening) is kept by whoever holds the message:
// the screening of one message, or the message store. The model keeps only the content
// id, the number under which that record is filed, because the message file stores it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/VornCriticalSections.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsgPart.h"
#include "mail/HeaderOwner.h"
#include "mail/Html.h"

namespace gatemoor {

class TEmailMsgList;

// The identity a message gives the report service when the system runs for one user.
inline constexpr std::string_view kSingleUserId = "SingleUser";
// Content ids run from 0 to this (the ids of the information records they name).
inline constexpr int kMaxContentId = 2147483646;
// The property of a message file that holds its content id.
inline constexpr std::string_view kContentIdProperty = "ContentId";
// The preamble of a multipart body made from a single-part message.
inline constexpr std::string_view kAddedPreambleLine =
    "This is a multi-part message in MIME format added by Vornsmithy.";

// The plain and HTML body parts of a message (either may be missing).
struct TBodyParts {
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
};

class TEmailMsg final : public THeaderOwner {
public:
    // An empty message with a random content id; joins `list` when given.
    explicit TEmailMsg(TEmailMsgList* list = nullptr);
    // Leaves the list, then saves or deletes its file by the destruction rules.
    ~TEmailMsg() override;
    TEmailMsg(const TEmailMsg&) = delete;
    TEmailMsg& operator=(const TEmailMsg&) = delete;

    // THeaderOwner.
    [[nodiscard]] const TEmailHeader* MainHeader() const override { return mainHeader_; }
    void RegisterHeader(TEmailHeader& header) override;
    void UnregisterHeader(TEmailHeader& header) override;
    void MarkModified() override { modified_ = true; }
    void WalkParts(const TPartVisitor& visit) const override;
    [[nodiscard]] int PartDepth(const TEmailMsgPart& part) const override;
    [[nodiscard]] const TEmailHeader* EnclosingHeader(const TEmailMsgPart& part) const override;
    [[nodiscard]] TEmailMsgPart* PartOfHeader(const TEmailHeader& header) const override;
    void PartHeaderChanged(TEmailMsgPart& part, const TEmailHeader* before,
                           const TEmailHeader* after) override;

    // Load and parse first when needed.
    TEmailHeader& Header();
    TEmailMsgPartCollection& Parts();
    // Loads first when needed; "name=value" lines. Change them through SetProperty.
    const std::vector<std::string>& Properties();
    // The value of a property; empty when absent.
    [[nodiscard]] std::string Property(std::string_view name);
    // Sets (empty value: removes) a property; marks the message modified.
    void SetProperty(std::string_view name, std::string_view value);

    // The raw lines are not empty or the message is parsed.
    [[nodiscard]] bool IsLoaded() const;
    [[nodiscard]] bool IsParsed() const { return parsed_; }
    [[nodiscard]] bool IsModified() const { return modified_; }
    void SetModified(bool modified) { modified_ = modified; }
    [[nodiscard]] const std::vector<std::string>& RawLines() const { return rawLines_; }
    // The lines after the closing delimiter of a multipart message, written after the
    // last part.
    [[nodiscard]] const TLineViews& Epilogue() const { return epilogue_; }

    // Records the plain-text message flag from the main header.
    void UpdateBodyFlags();
    [[nodiscard]] bool IsPlainTextMessage() const { return plainTextMessage_; }

    // Remembers `path` and reads it; false when missing or unreadable. Never throws.
    bool ReadFromFile(const std::string& path);
    // Reads the file format (property line, message lines).
    bool LoadFromStream(std::istream& stream);
    // Writes the message file when loaded, naming it first when it has no name. False
    // on any error. Never throws.
    bool Save();
    // Writes the message file to `path`; the remembered file name stays.
    bool SaveToFile(const std::string& path);
    bool SaveToStream(std::ostream& stream);
    // The message as lines: the raw lines when never parsed and `full`, else the main
    // header, an empty line and every top-level part (short form when not `full`).
    bool SaveToLines(std::vector<std::string>& target, bool full);
    // SaveToLines in full, into pieces, with the message's lines taken out of it rather
    // than copied: a large message is written out without a second copy. The message is
    // empty afterwards (not parsed, no lines).
    bool TakeLinePieces(TLinePieces& target);
    // Replaces the whole message text; `lines` is emptied. A new content id.
    bool SetRawMail(std::vector<std::string>& lines);
    // Builds the main header and the parts from `lines`, which are consumed.
    bool ParseRawLines(std::vector<std::string>& lines);
    // SetRawMail with `lines`, parsed at once: the parts' lines are views of the text
    // the list's store holds (or, for a list of strings only it holds, those strings).
    bool SetRawLines(TLineViews lines);
    // SetRawLines with the lines SplitLines makes of `bytes`: views of one copy of the
    // bytes that the message keeps, not strings of their own.
    bool SetRawBytes(std::string_view bytes);
    // Discards headers, parts and raw lines; not parsed afterwards.
    void Reset();
    // Deletes the message file if it exists; true when no file is left.
    bool DiskDelete();

    [[nodiscard]] const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string path) { fileName_ = std::move(path); }
    [[nodiscard]] TEmailMsgList* List() const { return list_; }

    [[nodiscard]] bool IsFlaggedDeleted() const { return flaggedDeleted_; }
    void FlaggedDeleted(bool deleted) { flaggedDeleted_ = deleted; }
    [[nodiscard]] bool DeleteFileWhenFlagged() const { return deleteFileWhenFlagged_; }
    void SetDeleteFileWhenFlagged(bool on) { deleteFileWhenFlagged_ = on; }
    [[nodiscard]] bool SaveOnDestroy() const { return saveOnDestroy_; }
    void SetSaveOnDestroy(bool on) { saveOnDestroy_ = on; }
    [[nodiscard]] bool ParseOnLoad() const { return parseOnLoad_; }
    void SetParseOnLoad(bool on) { parseOnLoad_ = on; }
    [[nodiscard]] bool EnsureTextBodyFlag() const { return ensureTextBody_; }
    void SetEnsureTextBodyFlag(bool on) { ensureTextBody_ = on; }
    [[nodiscard]] bool ParseSubpartsFlag() const { return parseSubparts_; }
    void SetParseSubpartsFlag(bool on) { parseSubparts_ = on; }
    [[nodiscard]] bool InformationRemoved() const { return informationRemoved_; }
    [[nodiscard]] bool ConvertedToPlainText() const { return convertedToPlainText_; }

    // Delegated to the list; false without list.
    bool Obliterate();
    // kSingleUserId; a list's user id in multi-user operation.
    [[nodiscard]] std::string UserId() const;
    // Sets the property "SendTime" to the RFC 822 date text and the send time.
    void SendTime(double when);
    [[nodiscard]] double GetSendTime() const { return sendTime_; }
    // Decoded Subject, else decoded Message-ID, else "No subject".
    std::string GetSubjectOrId();

    bool UnfoldFileNames();
    bool TrimFileNameDots();
    bool CleanFileNames();
    // The Content-Location of every part, spaces and tabs removed.
    void GetContentLocations(std::vector<std::string>& target);
    TEmailMsgPart* FindPartByField(std::string_view name, std::string_view value);
    std::string ForEachPart(const TEmailMsgPartCollection::TPartFunction& fn);
    TEmailMsgPart* FindAlternative();
    // Once per message: RemoveVornInfo on every top-level part.
    bool DoRemoveVornInfo();

    // The id of the message's information record: the property "ContentId" of its file
    // when that is a number from 0 to kMaxContentId, else one drawn at random when the
    // message was made or got a new text (SetRawMail). Written on every save.
    [[nodiscard]] int ContentId() const { return contentId_; }
    // For the holder of the record, which may have to draw another id than the message
    // did; and for a message that keeps its identity with a new text.
    void SetContentId(int id) { contentId_ = id; }

    // Body editing: each works on the parsed message and marks the
    // message modified when it changes it.
    TBodyParts FindBodyParts();
    // Every part a mail program may show as HTML: text/html that is not an attachment, at
    // any depth, inside attached messages too, in the order of the message.
    [[nodiscard]] std::vector<TEmailMsgPart*> HtmlBodyParts();
    void GetPlainText(std::vector<std::string>& target, bool all);
    TEmailMsgPart* AddAttachment(const std::vector<std::string>& lines);
    TEmailMsgPart* AddAlternativeContainer();
    TEmailMsgPart* AddPlainTextPart();
    TEmailMsgPart* AddPlainTextAlternative();
    TEmailMsgPart* FAddHtmlTextPart();
    TEmailMsgPart* AddHtmlTextAlternative();
    TEmailMsgPart* EnsureTextBody();
    TEmailMsgPart* EnsureAlternatives();
    void InsertUserText(const TSimpleHtml& notice, bool atTop, bool boxed);
    bool ConvertToPlainText();
    // Turns one HTML part into plain text (its text reflowed, Content-Type text/plain with
    // the same parameters, 8bit), as ConvertToPlainText does with the HTML body; false
    // when the part is no HTML part.
    bool ConvertHtmlPartToPlainText(TEmailMsgPart& part);
    bool ExtractUuencodedAttachments();

private:
    friend class TEmailMsgList;

    // Reads the file when not loaded; parses when `parse` and not parsed.
    void EnsureLoaded();
    void EnsureParsed();
    void FreeTree();
    void NewContentId();
    void ParseMultipartBody(TLineSource& source);
    bool ParseLines(TLineViews lines);
    void DestructionRules();

    TEmailHeader* mainHeader_ = nullptr;
    TEmailMsgPartCollection* parts_ = nullptr;
    std::unordered_set<TEmailHeader*> headers_;
    bool freeingHeaders_ = false;
    // Which parts have which header: headers ask for their part on every query.
    std::unordered_map<const TEmailHeader*, std::vector<TEmailMsgPart*>> partsByHeader_;
    std::vector<std::string> rawLines_;
    TLineViews epilogue_;
    // The number of lines last parsed: the room a full write reserves, so that writing
    // a large message does not grow its target step by step.
    std::size_t parsedLineCount_ = 0;
    std::vector<std::string> properties_;
    double sendTime_ = 0;
    std::string fileName_;
    TEmailMsgList* list_ = nullptr;
    int contentId_ = 0;
    bool parsed_ = false;
    bool parseSubparts_ = true;
    bool modified_ = false;
    bool flaggedDeleted_ = false;
    bool deleteFileWhenFlagged_ = true;
    bool saveOnDestroy_ = true;
    bool parseOnLoad_ = false;
    bool ensureTextBody_ = true;
    bool informationRemoved_ = false;
    bool convertedToPlainText_ = false;
    bool plainTextMessage_ = false;
};

// What a folder list needs of the component that owns it: the message store answers
// where a duplicate goes and keeps what the list's message files refer to.
class TEmailMsgListOwner {
public:
    virtual ~TEmailMsgListOwner() = default;
    // Moves `message` to the purgatory with `reason`; false when it could not.
    virtual bool MoveToPurgatory(TEmailMsg& message, std::string_view reason) = 0;
    // `message`, held in one of the owner's lists, is about to write its file with its
    // content id: the owner may settle the id (SetContentId) and write the record it
    // names first.
    virtual void MessageSaving(TEmailMsg& message) { (void)message; }
};

// The messages that live in one folder of ".eml" files. The list owns them.
class TEmailMsgList {
public:
    explicit TEmailMsgList(TEmailMsgListOwner* owner = nullptr);
    // Names every message that has no file yet, then destroys them last to first.
    ~TEmailMsgList();
    TEmailMsgList(const TEmailMsgList&) = delete;
    TEmailMsgList& operator=(const TEmailMsgList&) = delete;

    [[nodiscard]] TEmailMsgListOwner* Owner() const { return owner_; }
    // The list lock "EmailMsgList_CS": every operation holds it, and so does a search of
    // the list from another thread.
    [[nodiscard]] TMutexCriticalSection& Lock() const { return lock_; }

    // Stored without a trailing slash.
    void SetFolder(std::string_view path);
    [[nodiscard]] const std::string& Folder() const { return folder_; }
    [[nodiscard]] const std::string& UserId() const { return userId_; }
    void SetUserId(std::string userId) { userId_ = std::move(userId); }
    // One unread message per "*.eml" file (any case); true when the folder exists.
    bool LoadFolder(std::string_view path);

    [[nodiscard]] int Count() const;
    [[nodiscard]] TEmailMsg* Items(int i) const;
    [[nodiscard]] int IndexOf(const TEmailMsg* message) const;
    // Adopts the message, moving its file here; its index.
    int Add(TEmailMsg* message);
    // Removes and destroys message i.
    void DeleteAt(int i);
    // Removes without destroying; the former index or -1.
    int Remove(TEmailMsg* message);
    // A new unique path in the folder named from the subject; empty without folder.
    std::string NewFileName(TEmailMsg& message);
    bool Obliterate(TEmailMsg& message);
    // Flags message i deleted, deletes its file, destroys it. False for a bad index.
    bool DeleteMessage(int i);
    // Last to first.
    [[nodiscard]] TEmailMsg* FindByContentId(int id) const;

private:
    TEmailMsgListOwner* owner_;
    mutable TMutexCriticalSection lock_;
    std::vector<TEmailMsg*> messages_;
    std::string folder_;
    std::string userId_;
};

// The file name of one stored piece of a message/partial: the id with every character
// that cannot stand in a file name written as "=" + its decimal code, then
// "(nnnn)of(tttt).eml".
[[nodiscard]] std::string PartialFileName(std::string_view id, int number, int total);
// The id as it stands in piece file names.
[[nodiscard]] std::string EncodePartialId(std::string_view id);
// Stores a piece under its file name in `folder`; false when its Content-Type lacks
// Number, Total or Id, or the write fails.
bool SavePartial(std::string_view folder, TEmailMsg& message);
// The text of the whole message once every piece is stored; none otherwise.
std::optional<std::vector<std::string>> ReassemblePartials(std::string_view folder,
                                                           std::string_view id);
// Deletes every stored piece of the id; false when the folder is missing or a deletion
// fails.
bool DeletePartials(std::string_view folder, std::string_view id);

}  // namespace gatemoor
