// TEmailMsg: loading, parsing, saving and the destruction rules of one message, its
// header registry and the index of which part has which header. Body editing lives in
// EmailMsgBody.cpp, the folder lists in EmailMsgList.cpp.
#include "mail/EmailMsg.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

#include "foundation/CommaText.h"
#include "foundation/Time.h"
#include "mail/EmailDecoders.h"
#include "util/VornUtil.h"
#include "util/VornUtilFiles.h"
#include "util/VornUtilProgress.h"

namespace gatemoor {

namespace {

constexpr std::string_view kPropertyLinePrefix = "X-SMTP: ";
constexpr std::string_view kSendTimeProperty = "SendTime";
constexpr std::string_view kFailureNoticeProperty = "FailureNotice";
// How many body lines the search for a missing delimiter looks at.
constexpr std::size_t kDelimiterSearchLines = 11;
constexpr std::size_t kReadBlockSize = 64 * 1024;

int RandomContentId() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> ids(0, kMaxContentId);
    return ids(generator);
}

std::string PropertyName(std::string_view item) {
    return std::string(item.substr(0, item.find('=')));
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Splits a stream into lines at CR LF, LF, CR and CR CR LF, as SplitLines splits every
// line list of the system, reading in blocks so that a large message is never held twice.
void ReadLines(std::istream& stream, std::vector<std::string>& lines) {
    // Not zero-filled: every message read would pay for clearing the whole block.
    const std::unique_ptr<char[]> buffer(new char[kReadBlockSize]);
    const std::string_view block(buffer.get(), kReadBlockSize);
    std::string current;
    // A line break at the end of a block that the next block may continue: after a line
    // ended at CR, an LF or a CR LF still belongs to that break.
    enum class TPending { None, Cr, CrCr } pending = TPending::None;
    bool any = false;
    while (stream) {
        stream.read(buffer.get(), static_cast<std::streamsize>(kReadBlockSize));
        const auto got = static_cast<std::size_t>(stream.gcount());
        if (got == 0) break;
        any = true;
        std::size_t start = 0;
        while (pending != TPending::None && start < got) {
            const char c = block[start];
            if (c == '\n') {
                ++start;
                pending = TPending::None;
            } else if (pending == TPending::CrCr) {
                // The second CR was a break of its own: it ended an empty line.
                lines.emplace_back();
                pending = TPending::Cr;
            } else if (c == '\r') {
                ++start;
                pending = TPending::CrCr;
            } else {
                pending = TPending::None;
            }
        }
        TLineBreaks breaks(block.substr(0, got));
        for (std::size_t i = breaks.Next(start); i != std::string_view::npos; i = breaks.Next(start)) {
            const char c = block[i];
            current.append(block, start, i - start);
            lines.push_back(std::move(current));
            current.clear();
            start = i + 1;
            if (c != '\r') continue;
            if (start == got) {
                pending = TPending::Cr;
            } else if (block[start] == '\n') {
                ++start;
            } else if (block[start] == '\r') {
                if (start + 1 == got) {
                    start = got;
                    pending = TPending::CrCr;
                } else if (block[start + 1] == '\n') {
                    start += 2;
                }
            }
        }
        current.append(block, start, got - start);
    }
    if (pending == TPending::CrCr) lines.emplace_back();
    // A final terminator adds no empty line.
    if (any && !current.empty()) lines.push_back(std::move(current));
}

}  // namespace

// --- Creation and destruction ---------------------------------------------------------

TEmailMsg::TEmailMsg(TEmailMsgList* list) : contentId_(RandomContentId()) {
    mainHeader_ = new TEmailHeader(this);
    parts_ = new TEmailMsgPartCollection(0);
    if (list != nullptr) list->Add(this);
}

TEmailMsg::~TEmailMsg() {
    try {
        if (list_ != nullptr) list_->Remove(this);
        DestructionRules();
    } catch (...) {
        // A destructor must not throw; whatever could not be saved stays as it was.
    }
    FreeTree();
}

void TEmailMsg::DestructionRules() {
    if (flaggedDeleted_) {
        if (deleteFileWhenFlagged_) (void)DiskDelete();
        return;
    }
    if (!saveOnDestroy_) {
        // Messages that are only passed through (save on destroy off) never write a
        // file of their own, not even when they have none yet.
        if (!Property(kFailureNoticeProperty).empty()) (void)DiskDelete();
        return;
    }
    std::error_code error;
    if (modified_ || (IsLoaded() && (fileName_.empty() || !std::filesystem::exists(fileName_, error))))
        (void)Save();
}

void TEmailMsg::FreeTree() {
    // Parts first: they report their headers to the index while those still live.
    delete parts_;
    parts_ = nullptr;
    freeingHeaders_ = true;
    for (TEmailHeader* header : headers_)
        delete header;
    headers_.clear();
    freeingHeaders_ = false;
    partsByHeader_.clear();
    mainHeader_ = nullptr;
}

// --- THeaderOwner ---------------------------------------------------------------------

void TEmailMsg::RegisterHeader(TEmailHeader& header) {
    headers_.insert(&header);
}

void TEmailMsg::UnregisterHeader(TEmailHeader& header) {
    if (freeingHeaders_) return;
    headers_.erase(&header);
    partsByHeader_.erase(&header);
}

void TEmailMsg::WalkParts(const TPartVisitor& visit) const {
    if (parts_ == nullptr) return;
    bool go = true;
    std::function<void(const TEmailMsgPartCollection&)> walk = [&](const TEmailMsgPartCollection& parts) {
        for (int i = 0; go && i < parts.Count(); ++i) {
            TEmailMsgPart* part = parts.Items(i);
            if (!visit(*part, part->Header())) {
                go = false;
                return;
            }
            walk(part->Children());
        }
    };
    walk(*parts_);
}

int TEmailMsg::PartDepth(const TEmailMsgPart& part) const {
    return part.Depth();
}

const TEmailHeader* TEmailMsg::EnclosingHeader(const TEmailMsgPart& part) const {
    if (part.Parent() == nullptr) return nullptr;
    const TEmailMsgPart* container = part.Parent()->OwnerPart();
    return container != nullptr ? container->Header() : mainHeader_;
}

void TEmailMsg::PartHeaderChanged(TEmailMsgPart& part, const TEmailHeader* before,
                                  const TEmailHeader* after) {
    if (before != nullptr) {
        const auto it = partsByHeader_.find(before);
        if (it != partsByHeader_.end()) {
            std::erase(it->second, &part);
            if (it->second.empty()) partsByHeader_.erase(it);
        }
    }
    if (after != nullptr) partsByHeader_[after].push_back(&part);
}

TEmailMsgPart* TEmailMsg::PartOfHeader(const TEmailHeader& header) const {
    const auto it = partsByHeader_.find(&header);
    if (it == partsByHeader_.end()) return nullptr;
    // Only parts that hang in this message's tree count.
    const auto inTree = [this](const TEmailMsgPart* part) {
        const TEmailMsgPartCollection* parent = part->Parent();
        while (parent != nullptr && parent != parts_) {
            const TEmailMsgPart* above = parent->OwnerPart();
            if (above == nullptr) return false;
            parent = above->Parent();
        }
        return parent == parts_;
    };
    std::vector<TEmailMsgPart*> candidates;
    for (TEmailMsgPart* part : it->second)
        if (inTree(part)) candidates.push_back(part);
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates.front();
    // A header is shared by a part and its first child: the part comes first in the
    // walk. Anything less regular is answered by the walk itself.
    if (candidates.size() == 2) {
        for (int k = 0; k < 2; ++k) {
            TEmailMsgPart* outer = candidates[static_cast<std::size_t>(k)];
            TEmailMsgPart* inner = candidates[static_cast<std::size_t>(1 - k)];
            if (inner->Parent() != nullptr && inner->Parent()->OwnerPart() == outer) return outer;
        }
    }
    return THeaderOwner::PartOfHeader(header);
}

// --- Access with lazy loading ---------------------------------------------------------

bool TEmailMsg::IsLoaded() const {
    return !rawLines_.empty() || parsed_;
}

void TEmailMsg::EnsureLoaded() {
    if (!IsLoaded() && !fileName_.empty()) (void)ReadFromFile(fileName_);
}

void TEmailMsg::EnsureParsed() {
    EnsureLoaded();
    if (!parsed_) {
        std::vector<std::string> lines = std::move(rawLines_);
        rawLines_.clear();
        (void)ParseRawLines(lines);
    }
}

TEmailHeader& TEmailMsg::Header() {
    EnsureParsed();
    return *mainHeader_;
}

TEmailMsgPartCollection& TEmailMsg::Parts() {
    EnsureParsed();
    return *parts_;
}

const std::vector<std::string>& TEmailMsg::Properties() {
    EnsureLoaded();
    return properties_;
}

std::string TEmailMsg::Property(std::string_view name) {
    return ValueOfName(Properties(), name).value_or(std::string());
}

void TEmailMsg::SetProperty(std::string_view name, std::string_view value) {
    EnsureLoaded();
    const auto it = std::find_if(properties_.begin(), properties_.end(), [&](const std::string& item) {
        return SameNameNoCase(PropertyName(item), name);
    });
    if (value.empty()) {
        if (it == properties_.end()) return;
        properties_.erase(it);
    } else {
        std::string item = std::string(name) + "=" + std::string(value);
        if (it != properties_.end()) {
            if (*it == item) return;
            *it = std::move(item);
        } else {
            properties_.push_back(std::move(item));
        }
    }
    modified_ = true;
}

void TEmailMsg::UpdateBodyFlags() {
    plainTextMessage_ = mainHeader_ != nullptr && mainHeader_->IsPlainText();
}

// --- Reading --------------------------------------------------------------------------

bool TEmailMsg::ReadFromFile(const std::string& path) {
    fileName_ = path;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return false;
        return LoadFromStream(file);
    } catch (...) {
        return false;
    }
}

bool TEmailMsg::LoadFromStream(std::istream& stream) {
    (void)ReportProgress();
    if (parsed_) Reset();
    rawLines_.clear();
    ReadLines(stream, rawLines_);
    if (stream.bad()) {
        rawLines_.clear();
        return false;
    }
    properties_.clear();
    if (!rawLines_.empty() && rawLines_.front().find(kPropertyLinePrefix) != std::string::npos) {
        const std::string& line = rawLines_.front();
        // From the eighth character: the comma text reader skips the blank before it.
        properties_ = FromCommaText(std::string_view(line).substr(kPropertyLinePrefix.size() - 1));
        rawLines_.erase(rawLines_.begin());
    }
    if (const auto value = ValueOfName(properties_, kContentIdProperty)) {
        try {
            std::size_t used = 0;
            const long number = std::stol(*value, &used);
            if (used == value->size() && number >= 0 && number <= kMaxContentId)
                contentId_ = static_cast<int>(number);
        } catch (...) {
            // not a number: the message keeps its id
        }
    }
    if (const auto sent = ValueOfName(properties_, kSendTimeProperty)) {
        const Rfc822DateParse date = ParseRfc822Date(*sent);
        sendTime_ = date.date;
    }
    bool result = true;
    if (parseOnLoad_) {
        std::vector<std::string> lines = std::move(rawLines_);
        rawLines_.clear();
        result = ParseRawLines(lines);
    }
    modified_ = false;
    return result;
}

// --- Writing --------------------------------------------------------------------------

bool TEmailMsg::SaveToStream(std::ostream& stream) {
    EnsureLoaded();
    if (list_ != nullptr && list_->Owner() != nullptr) list_->Owner()->MessageSaving(*this);
    SetProperty(kContentIdProperty, std::to_string(contentId_));
    modified_ = false;
    if (!properties_.empty()) stream << kPropertyLinePrefix << ToCommaText(properties_) << "\r\n";
    const auto writeLines = [&stream](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            stream << line << "\r\n";
    };
    if (parsed_) {
        std::vector<std::string> lines;
        (void)SaveToLines(lines, true);
        writeLines(lines);
    } else {
        writeLines(rawLines_);
    }
    stream.flush();
    return static_cast<bool>(stream);
}

bool TEmailMsg::SaveToFile(const std::string& path) {
    try {
        // Written beside the target and renamed over it, so that a failed write never
        // leaves half a message where a whole one stood.
        const std::string temporary = path + ".part";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            if (!file) return false;
            if (!SaveToStream(file)) {
                file.close();
                std::remove(temporary.c_str());
                return false;
            }
        }
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        if (error) {
            std::filesystem::remove(temporary, error);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool TEmailMsg::Save() {
    try {
        if (!IsLoaded()) return true;
        if (fileName_.empty()) {
            std::string path;
            if (list_ != nullptr) {
                path = list_->NewFileName(*this);
            } else {
                // An empty folder is the temporary folder.
                (void)GetUniquePath({}, "Temp", ".eml", path);
            }
            if (path.empty()) return false;
            fileName_ = path;
        }
        return SaveToFile(fileName_);
    } catch (...) {
        return false;
    }
}

bool TEmailMsg::SaveToLines(std::vector<std::string>& target, bool full) {
    target.clear();
    EnsureLoaded();
    if (!parsed_ && full) {
        target = rawLines_;
        return true;
    }
    EnsureParsed();
    if (full) target.reserve(parsedLineCount_ + 8);
    mainHeader_->SaveToLines(target);
    target.emplace_back();
    bool result = true;
    for (int i = 0; i < parts_->Count(); ++i)
        if (!parts_->Items(i)->WriteTo(target, full)) result = false;
    // The epilogue follows the closing delimiter; a body reduced to one part that no
    // delimiter follows (plain-text conversion) has none, or it would join the text.
    if (!parts_->Empty() && !parts_->Items(parts_->Count() - 1)->BoundaryLine().empty())
        target.insert(target.end(), epilogue_.begin(), epilogue_.end());
    return result;
}

bool TEmailMsg::TakeLinePieces(TLinePieces& target) {
    EnsureLoaded();
    bool result = true;
    if (!parsed_) {
        target.Add(std::move(rawLines_));
    } else {
        mainHeader_->SaveToLines(target.Tail());
        target.Tail().emplace_back();
        for (int i = 0; i < parts_->Count(); ++i)
            if (!parts_->Items(i)->TakeTo(target)) result = false;
        if (!parts_->Empty() && !parts_->Items(parts_->Count() - 1)->BoundaryLine().empty())
            target.Add(std::move(epilogue_));
    }
    Reset();
    return result;
}

// --- Parsing --------------------------------------------------------------------------

bool TEmailMsg::SetRawMail(std::vector<std::string>& lines) {
    if (parsed_) Reset();
    bool result = true;
    if (parseOnLoad_) {
        result = ParseRawLines(lines);
    } else {
        rawLines_ = std::move(lines);
    }
    lines.clear();
    NewContentId();
    modified_ = true;
    return result;
}

bool TEmailMsg::SetRawLines(TLineViews lines) {
    if (parsed_) Reset();
    rawLines_.clear();
    const bool result = ParseLines(std::move(lines));
    NewContentId();
    modified_ = true;
    return result;
}

bool TEmailMsg::SetRawBytes(std::string_view bytes) {
    return SetRawLines(TLineViews::OfText(std::string(bytes)));
}

void TEmailMsg::ParseMultipartBody(TLineSource& source) {
    std::string delimiter = mainHeader_->GetBoundary();
    if (delimiter.empty()) {
        // A boundary parameter that went missing is looked for in the body itself.
        const std::size_t remaining = source.Remaining();
        if (remaining > 0 && source.Line(source.Size() - 1).find("--") != std::string_view::npos) {
            const std::string_view last = source.Line(source.Size() - 1);
            delimiter = last.substr(0, last.size() - 2);
        } else {
            const std::size_t end = source.pos + std::min(remaining, kDelimiterSearchLines);
            for (std::size_t i = source.pos; i < end; ++i) {
                if (source.Line(i).starts_with("--")) {
                    delimiter = source.Line(i);
                    break;
                }
            }
        }
        if (delimiter.size() > 2) {
            // The parameter must read back as the delimiter that splits this body, or
            // the written message would be split elsewhere the next time: blanks need
            // quotes. A delimiter that no parameter can name does not split the body,
            // as no reader of the written message could split it there either.
            std::string type;
            (void)mainHeader_->GetField("Content-Type", type);
            const std::string boundary = delimiter.substr(2);
            (void)mainHeader_->SetBoundary(boundary);
            if (mainHeader_->GetBoundary() != delimiter)
                (void)mainHeader_->SetBoundary("\"" + boundary + "\"");
            if (mainHeader_->GetBoundary() != delimiter) {
                (void)mainHeader_->SetField("Content-Type", type);
                delimiter.clear();
            }
        } else {
            delimiter.clear();
        }
    }
    auto* current = new TEmailMsgPart(parts_);
    current->SetParseSubpartsFlag(parseSubparts_);
    current->SetHeader(mainHeader_);
    if (delimiter.empty()) {
        current->ParseBody(source, {}, false);
        return;
    }
    while (!current->ParseBody(source, delimiter, false)) {
        auto* next = new TEmailMsgPart(parts_);
        next->SetParseSubpartsFlag(parseSubparts_);
        auto* header = new TEmailHeader(this);
        (void)LoadHeaderBlock(*header, source, false, delimiter);
        next->SetHeader(header);
        current = next;
    }
    // What follows the closing delimiter is kept and written back after it.
    epilogue_ = source.TakeRest();
}

bool TEmailMsg::ParseRawLines(std::vector<std::string>& lines) {
    TLineViews views = TLineViews::Owning(std::move(lines));
    lines.clear();
    return ParseLines(std::move(views));
}

bool TEmailMsg::ParseLines(TLineViews lines) {
    if (parsed_) Reset();
    parsed_ = true;
    const bool wasModified = modified_;
    bool result = false;
    try {
        TLineSource source = TLineSource::Of(std::move(lines));
        parsedLineCount_ = source.Size();
        result = LoadHeaderBlock(*mainHeader_, source, true, {});
        if (mainHeader_->IsMultipart()) {
            const bool named = !mainHeader_->GetBoundary().empty();
            ParseMultipartBody(source);
            if (!named && !mainHeader_->GetBoundary().empty()) {
                // The boundary found in the body now stands in the header, where it ends
                // a header that ran into a delimiter: read the message as it is written,
                // or reading the written message would give another tree.
                std::vector<std::string> written;
                (void)SaveToLines(written, true);
                modified_ = wasModified;
                (void)ParseRawLines(written);
                return result;
            }
        } else if (mainHeader_->IsRfc822() && parseSubparts_ && !mainHeader_->IsEncoded()) {
            auto* part = new TEmailMsgPart(parts_);
            part->SetParseSubpartsFlag(parseSubparts_);
            auto* header = new TEmailHeader(this);
            (void)LoadHeaderBlock(*header, source, true, {});
            part->SetHeader(header);
            // The attached message's body is split at the top level, as that of one inside
            // a multipart is split among its parent's children: this part holds its header
            // and preamble. Being first with a multipart header it counts as a preamble,
            // so it would never parse that body itself.
            const std::string delimiter = header->GetBoundary();
            TEmailMsgPart* current = part;
            while (!current->ParseBody(source, delimiter, false)) {
                auto* next = new TEmailMsgPart(parts_);
                next->SetParseSubpartsFlag(parseSubparts_);
                auto* nextHeader = new TEmailHeader(this);
                (void)LoadHeaderBlock(*nextHeader, source, false, delimiter);
                next->SetHeader(nextHeader);
                current = next;
            }
            epilogue_ = source.TakeRest();
        } else {
            // Also an attached message in base64 or quoted-printable: its one part parses
            // the decoded text into the attached message's parts and encodes them again
            // when written, where a header read from the encoded lines would hold it all.
            auto* part = new TEmailMsgPart(parts_);
            part->SetParseSubpartsFlag(parseSubparts_);
            part->SetHeader(mainHeader_);
            part->ParseBody(source, {}, false);
        }
        // Building the tree from the lines changes nothing of the message.
        modified_ = wasModified;
        if (ensureTextBody_) (void)EnsureTextBody();
    } catch (...) {
        UpdateBodyFlags();
        throw;
    }
    UpdateBodyFlags();
    return result;
}

void TEmailMsg::Reset() {
    FreeTree();
    mainHeader_ = new TEmailHeader(this);
    parts_ = new TEmailMsgPartCollection(0);
    rawLines_.clear();
    epilogue_.clear();
    parsed_ = false;
}

bool TEmailMsg::DiskDelete() {
    if (fileName_.empty()) return true;
    std::error_code error;
    if (!std::filesystem::exists(fileName_, error)) return true;
    return std::filesystem::remove(fileName_, error) && !error;
}

void TEmailMsg::NewContentId() {
    contentId_ = RandomContentId();
}

// --- Identity -------------------------------------------------------------------------

bool TEmailMsg::Obliterate() {
    // The list destroys this message: nothing of it is touched afterwards.
    TEmailMsgList* list = list_;
    return list != nullptr && list->Obliterate(*this);
}

std::string TEmailMsg::UserId() const {
    // Single-user operation: every message belongs to the one user.
    return std::string(kSingleUserId);
}

void TEmailMsg::SendTime(double when) {
    sendTime_ = when;
    SetProperty(kSendTimeProperty, FormatRfc822Date(when, LocalZoneOffset()));
}

std::string TEmailMsg::GetSubjectOrId() {
    std::string text;
    if (Header().GetDecodedField("Subject", text) && !text.empty()) return text;
    if (Header().GetDecodedField("Message-ID", text) && !text.empty()) return text;
    return "No subject";
}

// --- Tree-wide operations -------------------------------------------------------------

bool TEmailMsg::UnfoldFileNames() {
    const bool header = Header().UnfoldFileNames();
    return Parts().UnfoldFileNames() || header;
}

bool TEmailMsg::TrimFileNameDots() {
    const bool header = Header().TrimFileNameDots();
    return Parts().TrimFileNameDots() || header;
}

bool TEmailMsg::CleanFileNames() {
    const bool header = Header().CleanFileNames();
    return Parts().CleanFileNames() || header;
}

void TEmailMsg::GetContentLocations(std::vector<std::string>& target) {
    target.clear();
    Parts().ForEach([&target](TEmailMsgPart& part) {
        std::string location;
        if (part.Header() != nullptr && part.Header()->GetDecodedField("Content-Location", location)) {
            std::erase_if(location, [](char c) { return c == ' ' || c == '\t'; });
            if (!location.empty()) target.push_back(std::move(location));
        }
        return std::string();
    });
}

TEmailMsgPart* TEmailMsg::FindPartByField(std::string_view name, std::string_view value) {
    return Parts().FindByField(name, value);
}

std::string TEmailMsg::ForEachPart(const TEmailMsgPartCollection::TPartFunction& fn) {
    return Parts().ForEach(fn);
}

TEmailMsgPart* TEmailMsg::FindAlternative() {
    return Parts().FindAlternative();
}

bool TEmailMsg::DoRemoveVornInfo() {
    if (informationRemoved_) return false;
    informationRemoved_ = true;
    bool found = false;
    TEmailMsgPartCollection& parts = Parts();
    for (int i = 0; i < parts.Count(); ++i)
        if (parts.Items(i)->RemoveVornInfo()) found = true;
    return found;
}

}  // namespace gatemoor
