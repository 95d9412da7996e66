#include "mail/EmailMsgPart.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <utility>

#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "mail/HTMLPars.h"
#include "util/VornUtil.h"
#include "util/VornUtilProgress.h"

namespace gatemoor {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::string WithoutBlanksAndTabs(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t') result.push_back(c);
    return result;
}

std::string TextOf(const TLineViews& lines) {
    std::size_t size = 0;
    for (const std::string_view line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const std::string_view line : lines) {
        text.append(line);
        text.append("\r\n");
    }
    return text;
}

bool DecodeLinesOf(TMIMEDecoderClass decoder, const TLineViews& lines, std::iostream& stream) {
    return lines.WithViews([&](std::span<const std::string_view> views) { return decoder->Decode(views, stream); });
}

void AppendMoved(std::vector<std::string>& target, std::vector<std::string>&& lines) {
    if (target.empty()) {
        target = std::move(lines);
        return;
    }
    target.insert(target.end(), std::make_move_iterator(lines.begin()),
                  std::make_move_iterator(lines.end()));
}

TMIMEDecoderClass DecoderOf(const TEmailHeader* header, bool* found = nullptr) {
    TMIMEDecoderClass decoder = TDefaultDecoder::Class();
    bool named = false;
    if (header != nullptr) named = header->GetDecoderClass(decoder);
    if (decoder == nullptr) decoder = TDefaultDecoder::Class();
    if (found != nullptr) *found = named;
    return decoder;
}

bool HasSubtreeType(const TEmailHeader* header) {
    return header != nullptr && (header->IsMultipart() || header->IsRfc822());
}

// The marker pairs of the information blocks, in the order they are tried.
struct TMarkerPair {
    std::string_view begin;
    std::string_view end;
};
constexpr TMarkerPair kInfoMarkers[] = {
    {OLD_BEGIN_VORN_INFO_TEXT_STR, OLD_END_VORN_INFO_TEXT_STR},
    {BEGIN_VORN_INFO_TEXT_STR, END_VORN_INFO_TEXT_STR},
    {BEGIN_VORN_INFO_HTML_STR, END_VORN_INFO_HTML_STR},
    {BEGIN_VORN_INFO_STR, END_VORN_INFO_STR},
};

// The delimiter that splits `parts` into its parts; empty when none does.
std::string DelimiterOf(const TEmailMsgPartCollection& parts) {
    const TEmailMsgPart* first = parts.Items(0);
    if (first == nullptr || first->Header() == nullptr) return {};
    const TEmailMsgPart* owner = parts.OwnerPart();
    const bool split = owner != nullptr ? HasSubtreeType(owner->Header()) : first->Header()->IsMultipart();
    return split ? first->Header()->GetBoundary() : std::string();
}

// True when `line`, written inside the body of the part that holds `parts`, would be
// found as a delimiter of a body that encloses it.
bool IsEnclosingDelimiter(const TEmailMsgPartCollection* parts, std::string_view line) {
    for (const TEmailMsgPart* above = parts != nullptr ? parts->OwnerPart() : nullptr;
         above != nullptr && above->Parent() != nullptr; above = above->Parent()->OwnerPart()) {
        const std::string delimiter = DelimiterOf(*above->Parent());
        if (!delimiter.empty() && line.find(delimiter) != std::string_view::npos) return true;
    }
    return false;
}

// Where `boundary` stands in `line` as a delimiter: anywhere in the line, but only when
// nothing follows it except "--" and blanks. Nested multiparts often take the outer
// boundary plus a suffix ("==_" and "==_.REL"), and hostile mail writes "--b-->" to hide
// text from readers that stop there; taking such lines for delimiters would cut the
// body where no mail program does, and the screening would judge a structure that the
// reader never sees.
std::size_t FindDelimiter(std::string_view line, std::string_view boundary) {
    std::size_t at = line.find(boundary);
    while (at != std::string_view::npos) {
        std::string_view after = line.substr(at + boundary.size());
        if (after.starts_with("--")) after.remove_prefix(2);
        if (after.find_first_not_of(" \t") == std::string_view::npos) return at;
        at = line.find(boundary, at + 1);
    }
    return std::string_view::npos;
}

}  // namespace

bool LoadHeaderBlock(TEmailHeader& header, TLineSource& source, bool skipLeadingEmptyLines,
                     std::string_view delimiter) {
    const std::size_t size = source.Size();
    std::size_t first = source.pos;
    if (skipLeadingEmptyLines)
        while (first < size && source.Line(first).empty())
            ++first;
    std::size_t end = first;
    bool suspect = false;  // a line that is no field and no continuation
    for (; end < size && !source.Line(end).empty(); ++end) {
        const std::string_view line = source.Line(end);
        if (line.front() != ' ' && line.front() != '\t' &&
            (line.starts_with("--") || line.find(':') == std::string_view::npos))
            suspect = true;
    }
    std::size_t cut = end;
    if (suspect) {
        std::string own;
        {
            std::vector<std::string> copy;
            copy.reserve(end - first);
            for (std::size_t i = first; i < end; ++i)
                copy.emplace_back(source.Line(i));
            TEmailHeader probe;
            (void)probe.LoadFromLines(copy);
            if (probe.IsMultipart()) own = probe.GetBoundary();
        }
        for (std::size_t i = first; i < end && cut == end; ++i) {
            if ((!delimiter.empty() && FindDelimiter(source.Line(i), delimiter) != std::string_view::npos) ||
                (!own.empty() && FindDelimiter(source.Line(i), own) != std::string_view::npos))
                cut = i;
        }
    }
    // The header keeps its fields as strings of its own (they are edited): it gets its
    // block, with the empty line that ends it, as strings.
    const std::size_t blockEnd = cut == end ? std::min(end + 1, size) : cut;
    std::vector<std::string> block = source.Strings(source.pos, blockEnd);
    std::size_t at = 0;
    const bool result = header.LoadFromLines(block, at, skipLeadingEmptyLines);
    source.pos = cut == end ? source.pos + at : cut;
    return result;
}

// --- TLinePieces --------------------------------------------------------------------

namespace {
// A body of fewer lines joins the tail: a piece of its own would only cost bookkeeping.
constexpr std::size_t kOwnPieceLines = 64;
}  // namespace

void TLinePieces::CloseTail() {
    if (tail_.empty()) return;
    pieces_.push_back(TLineViews::Owning(std::move(tail_)));
    tail_.clear();
}

void TLinePieces::Add(std::vector<std::string>&& lines) {
    if (lines.size() < kOwnPieceLines) {
        tail_.insert(tail_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    } else {
        CloseTail();
        pieces_.push_back(TLineViews::Owning(std::move(lines)));
    }
    std::vector<std::string>().swap(lines);
}

void TLinePieces::Add(TLineViews&& lines) {
    if (lines.size() < kOwnPieceLines) {
        tail_.insert(tail_.end(), lines.begin(), lines.end());
    } else {
        CloseTail();
        pieces_.push_back(std::move(lines));
    }
    lines.clear();
}

std::size_t TLinePieces::LineCount() const {
    std::size_t count = tail_.size();
    for (const TLineViews& piece : pieces_)
        count += piece.size();
    return count;
}

std::string_view TLinePieces::Back() const {
    if (!tail_.empty()) return tail_.back();
    for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece)
        if (!piece->empty()) return piece->back();
    return {};
}

void TLinePieces::AppendToBack(std::string_view text) {
    if (tail_.empty()) {
        // The line moves from its piece to the tail, where it can grow.
        for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) {
            if (piece->empty()) continue;
            tail_.emplace_back(piece->back());
            piece->PopBack();
            break;
        }
    }
    if (!tail_.empty()) tail_.back().append(text);
}

const std::vector<TLineViews>& TLinePieces::Pieces() {
    CloseTail();
    return pieces_;
}

std::vector<TLineViews> TLinePieces::Take() {
    CloseTail();
    return std::exchange(pieces_, {});
}

std::vector<std::string> TLinePieces::Joined() {
    CloseTail();
    std::vector<std::string> lines;
    lines.reserve(LineCount());
    for (TLineViews& piece : pieces_) {
        if (std::optional<std::vector<std::string>> own = piece.TakeOwnLines()) {
            lines.insert(lines.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
        } else {
            lines.insert(lines.end(), piece.begin(), piece.end());
        }
    }
    pieces_.clear();
    return lines;
}

// --- TLineSource --------------------------------------------------------------------

TLineSource TLineSource::Of(TLineViews&& list) {
    TLineSource source;
    if (list.OwnLines() != nullptr) {
        source.own = list.own_;
    } else if (list.own_ != nullptr) {
        source.lines.assign(list.own_->begin(), list.own_->end());
    } else {
        source.lines = std::move(list.views_);
    }
    source.store = std::move(list.store_);
    list.clear();
    return source;
}

TLineViews TLineSource::Take(std::size_t end) {
    end = std::clamp(end, pos, Size());
    const bool most = (end - pos) * 2 > Size();
    if (own != nullptr && most) {
        std::vector<std::string> after(std::make_move_iterator(own->begin() + static_cast<long>(end)),
                                       std::make_move_iterator(own->end()));
        own->resize(end);
        own->erase(own->begin(), own->begin() + static_cast<long>(pos));
        TLineViews taken;
        taken.own_ = own;
        taken.store_ = std::move(store);
        TLineViews rest = TLineViews::Owning(std::move(after));
        own = rest.own_;
        store = std::move(rest.store_);
        pos = 0;
        return taken;
    }
    if (own != nullptr) {
        std::vector<std::string> taken = Strings(pos, end);
        pos = end;
        return TLineViews::Owning(std::move(taken));
    }
    std::vector<std::string_view> taken;
    if (most) {
        std::vector<std::string_view> after(lines.begin() + static_cast<long>(end), lines.end());
        lines.resize(end);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(pos));
        taken = std::move(lines);
        lines = std::move(after);
        pos = 0;
    } else {
        taken.assign(lines.begin() + static_cast<long>(pos), lines.begin() + static_cast<long>(end));
        pos = end;
    }
    return {std::move(taken), store};
}

TLineViews TLineSource::TakeRest() {
    TLineViews rest = Take(Size());
    lines.clear();
    own = nullptr;
    store.reset();
    pos = 0;
    return rest;
}

std::vector<std::string> TLineSource::Strings(std::size_t from, std::size_t to) {
    const auto first = static_cast<long>(from);
    const auto last = static_cast<long>(to);
    if (own != nullptr)
        return {std::make_move_iterator(own->begin() + first), std::make_move_iterator(own->begin() + last)};
    return {lines.begin() + first, lines.begin() + last};
}

// --- TEmailMsgPart ------------------------------------------------------------------

namespace {

// Parts are made on every screening thread.
std::uint64_t NextPartSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TEmailMsgPart::TEmailMsgPart(TEmailMsgPartCollection* parent, int position)
    : serial_(NextPartSerial()), parent_(parent) {
    children_ = new TEmailMsgPartCollection(parent != nullptr ? parent->Level() + 1 : 1);
    children_->ownerPart_ = this;
    if (parent_ != nullptr) {
        auto& parts = parent_->parts_;
        if (position < 0 || position >= static_cast<int>(parts.size())) {
            parts.push_back(this);
        } else {
            parts.insert(parts.begin() + position, this);
        }
    }
}

TEmailMsgPart::~TEmailMsgPart() {
    delete children_;
    children_ = nullptr;
    SetHeader(nullptr);
    if (parent_ != nullptr) {
        auto& parts = parent_->parts_;
        // Collections free their parts from the back, where leaving costs nothing.
        if (!parts.empty() && parts.back() == this) {
            parts.pop_back();
        } else {
            std::erase(parts, this);
        }
    }
}

void TEmailMsgPart::SetHeader(TEmailHeader* header) {
    if (header == header_) return;
    TEmailHeader* before = header_;
    header_ = header;
    if (before != nullptr && before->Owner() != nullptr)
        before->Owner()->PartHeaderChanged(*this, before, nullptr);
    if (header_ != nullptr && header_->Owner() != nullptr)
        header_->Owner()->PartHeaderChanged(*this, nullptr, header_);
}

THeaderOwner* TEmailMsgPart::Owner() const {
    return header_ != nullptr ? header_->Owner() : nullptr;
}

TEmailMsg* TEmailMsgPart::Message() const {
    return dynamic_cast<TEmailMsg*>(Owner());
}

int TEmailMsgPart::Depth() const {
    return parent_ != nullptr ? parent_->Level() : 0;
}

void TEmailMsgPart::MarkModified() const {
    if (THeaderOwner* owner = Owner()) owner->MarkModified();
}

void TEmailMsgPart::InvalidateCache() {
    decodedCache_.clear();
    decodedCache_.shrink_to_fit();
    decodeResult_.reset();
    // What the part refers to follows its content: a stage that rewrote the HTML must
    // not have the next one work on references that are no longer there.
    imageRefs_.reset();
    htmlReading_.reset();
}

const TLineViews& TEmailMsgPart::RawText() {
    if (rawText_.empty() && !decodedCache_.empty()) {
        const TMIMEDecoderClass decoder = DecoderOf(header_);
        if (IsBinaryFamily(decoder)) {
            rawText_ = TLineViews::OfText(decodedCache_);
        } else {
            std::stringstream stream(decodedCache_);
            std::vector<std::string> encoded;
            decoder->Encode(stream, encoded);
            rawText_ = TLineViews::Owning(std::move(encoded));
        }
    }
    return rawText_;
}

void TEmailMsgPart::SetRawText(std::vector<std::string> lines) {
    SetRawText(TLineViews::Owning(std::move(lines)));
}

void TEmailMsgPart::SetRawText(TLineViews lines) {
    rawText_ = std::move(lines);
    InvalidateCache();
    MarkModified();
}

bool TEmailMsgPart::IsPreamble() const {
    return header_ != nullptr && parent_ != nullptr && !parent_->parts_.empty() &&
           parent_->parts_.front() == this && header_->IsMultipart();
}

bool TEmailMsgPart::IsLastPart() const {
    return parent_ != nullptr && !parent_->parts_.empty() && parent_->parts_.back() == this;
}

bool TEmailMsgPart::WritesHeader() const {
    if (header_ == nullptr || header_->IsMessageHeader()) return false;
    return std::none_of(children_->parts_.begin(), children_->parts_.end(),
                        [this](const TEmailMsgPart* child) { return child->header_ == header_; });
}

TEmailHeader* TEmailMsgPart::NewHeaderFrom(TLineSource& source, std::string_view delimiter) {
    auto* header = new TEmailHeader(Owner());
    // A part that starts with an empty line has an empty header; the rule that skips
    // leading empty lines is the message's, and here it would take the body for header.
    (void)LoadHeaderBlock(*header, source, false, delimiter);
    return header;
}

bool TEmailMsgPart::ParseBody(std::vector<std::string>& lines, std::string_view boundary, bool raw) {
    TLineSource source = TLineSource::Of(TLineViews::Owning(std::move(lines)));
    const bool reachedEnd = ParseBody(source, boundary, raw);
    lines = source.TakeRest().Strings();
    return reachedEnd;
}

bool TEmailMsgPart::ParseBody(TLineSource& source, std::string_view boundary, bool raw) {
    if (source.Empty()) return true;
    bool reachedEnd = true;
    if (boundary.empty()) {
        rawText_ = source.TakeRest();
    } else {
        // The delimiter counts wherever it stands in a line; a line break cannot be part
        // of it, so searching line by line finds what a search of the joined text would.
        std::size_t line = source.pos;
        std::size_t column = std::string_view::npos;
        for (; line < source.Size(); ++line) {
            column = FindDelimiter(source.Line(line), boundary);
            if (column != std::string_view::npos) break;
        }
        if (line == source.Size()) {
            rawText_ = source.TakeRest();
            // The closing delimiter that went missing is written back, unless it would
            // end an enclosing body as well (a nested multipart reusing the outer
            // boundary): the parts after it would vanish on the next reading.
            std::string closing = std::string(boundary) + "--";
            if (IsEnclosingDelimiter(parent_, closing)) closing.clear();
            boundaryLine_ = std::move(closing);
        } else {
            const std::string_view delimiterLine = source.Line(line);
            boundaryLine_ = std::string(delimiterLine.substr(column));
            if (column > 0) {
                // The text before the delimiter ends the body: the delimiter's line goes
                // with it, cut to that text.
                inlinePrefix_ = std::string(delimiterLine.substr(0, column));
                rawText_ = source.Take(line + 1);
                rawText_.CutBack(column);
            } else {
                rawText_ = source.Take(line);
                ++source.pos;  // past the delimiter line
            }
            reachedEnd = boundaryLine_.size() == boundary.size() + 2 &&
                         boundaryLine_.compare(boundary.size(), 2, "--") == 0;
        }
    }
    InvalidateCache();
    // A part that took no line has no sub-parts: children parsed from nothing would
    // write an empty header (encoded, when the part names an encoding) that was not
    // there, and the written message would grow on every reading.
    if (!rawText_.empty()) ParseSubparts(raw);
    return reachedEnd;
}

void TEmailMsgPart::RunChildrenLoop(TLineSource& source, std::string_view boundary) {
    TEmailMsgPart* current = children_->parts_.back();
    while (!current->ParseBody(source, boundary, false)) {
        auto* next = new TEmailMsgPart(children_);
        next->parseSubparts_ = parseSubparts_;
        next->SetHeader(NewHeaderFrom(source, boundary));
        current = next;
    }
}

void TEmailMsgPart::ParseSubparts(bool raw) {
    if (!parseSubparts_ || header_ == nullptr || Depth() >= kMaxPartDepth) return;
    const bool multipart = header_->IsMultipart();
    if (!multipart && !header_->IsRfc822()) return;
    if (IsPreamble()) return;

    bool named = false;
    const TMIMEDecoderClass decoder = DecoderOf(header_, &named);
    // Only a body whose header names its encoding is parsed from a decoded copy, as
    // only that one is encoded again when written: a guessed decoding (sniffed
    // quoted-printable, base64 for attachments) would come back altered.
    const bool fromRawLines = raw || !named || IsBinaryFamily(decoder);
    TLineSource source;
    if (fromRawLines) {
        source = TLineSource::Of(std::move(rawText_));
    } else {
        // The children are views of the decoded text.
        std::stringstream decoded;
        (void)DecodeLinesOf(decoder, rawText_, decoded);
        rawText_.clear();
        source = TLineSource::Of(TLineViews::OfText(std::move(decoded).str()));
    }

    auto* first = new TEmailMsgPart(children_);
    first->parseSubparts_ = parseSubparts_;
    if (multipart) {
        first->SetHeader(header_);
        const std::string boundary = header_->GetBoundary();
        if (boundary.empty()) {
            first->ParseBody(source, {}, false);
        } else {
            RunChildrenLoop(source, boundary);
        }
    } else {
        first->SetHeader(NewHeaderFrom(source, {}));
        RunChildrenLoop(source, first->header_->GetBoundary());
    }
    // After the closing delimiter: the epilogue, kept only where it can be written back
    // as it stood.
    if (fromRawLines) rawText_ = source.TakeRest();
}

namespace {

// What writing needs of its target: one list, to which bodies are copied, or pieces, to
// which they are moved.
void PutHeader(const TEmailHeader& header, std::vector<std::string>& target) {
    header.SaveToLines(target);
    target.emplace_back();
}
void PutHeader(const TEmailHeader& header, TLinePieces& target) {
    PutHeader(header, target.Tail());
}
void PutLine(std::string line, std::vector<std::string>& target) {
    target.push_back(std::move(line));
}
void PutLine(std::string line, TLinePieces& target) {
    target.Tail().push_back(std::move(line));
}
bool LastLineIs(const std::vector<std::string>& target, std::string_view line) {
    return !target.empty() && target.back() == line;
}
bool LastLineIs(const TLinePieces& target, std::string_view line) {
    return !target.Empty() && target.Back() == line;
}
void AppendToLastLine(std::string_view text, std::vector<std::string>& target) {
    target.back().append(text);
}
void AppendToLastLine(std::string_view text, TLinePieces& target) {
    target.AppendToBack(text);
}
void PutBody(TLineViews& body, std::vector<std::string>& target) {
    target.insert(target.end(), body.begin(), body.end());
}
void PutBody(TLineViews& body, TLinePieces& target) {
    target.Add(std::move(body));
}
void PutMoved(std::vector<std::string>&& lines, std::vector<std::string>& target) {
    AppendMoved(target, std::move(lines));
}
void PutMoved(std::vector<std::string>&& lines, TLinePieces& target) {
    target.Add(std::move(lines));
}

}  // namespace

template <typename TTarget>
bool TEmailMsgPart::WriteLines(TTarget& target, bool full) {
    if (WritesHeader()) PutHeader(*header_, target);
    bool found = false;
    const TMIMEDecoderClass decoder = DecoderOf(header_, &found);
    bool result = true;
    if (children_->Empty() || !found || IsBinaryFamily(decoder)) {
        result = WriteBodyLines(target, full);
    } else {
        std::vector<std::string> body;
        result = WriteBodyLines(body, full);
        // A preamble part writes the header it shares with this part at the front of
        // the body; that header must stand in clear text before the encoded body.
        const TEmailMsgPart* first = children_->parts_.front();
        if (first->header_ == header_ && first->WritesHeader()) {
            std::vector<std::string> header;
            header_->SaveToLines(header);
            const auto headerEnd = body.begin() + static_cast<long>(std::min(header.size() + 1, body.size()));
            PutMoved(std::vector<std::string>(std::make_move_iterator(body.begin()), std::make_move_iterator(headerEnd)),
                     target);
            body.erase(body.begin(), headerEnd);
        }
        (void)EncodeLinesInPlace(decoder, body);
        PutMoved(std::move(body), target);
    }
    // A part that no delimiter follows ends where the enclosing text goes on: writing an
    // empty line for it would make the body one line longer on every save.
    if (!boundaryLine_.empty()) {
        if (!inlinePrefix_.empty() && LastLineIs(target, inlinePrefix_)) {
            AppendToLastLine(boundaryLine_, target);
        } else {
            PutLine(boundaryLine_, target);
        }
    }
    return result;
}

template <typename TTarget>
bool TEmailMsgPart::WriteBodyLines(TTarget& target, bool full) {
    bool result = true;
    if (HasSubtreeType(header_)) {
        for (TEmailMsgPart* child : children_->parts_)
            if (!child->WriteLines(target, full)) result = false;
    }
    if (full || ShortFormKeepsBody()) {
        (void)RawText();
        // Into pieces the body goes, not a copy: the part is spent afterwards.
        PutBody(rawText_, target);
    } else {
        PutLine(std::string(header_->IsAttachment() ? kSnipEncodedAttachment : kSnipInlineAttachment), target);
    }
    return result;
}

bool TEmailMsgPart::ShortFormKeepsBody() const {
    return header_ == nullptr || (!header_->IsAttachment() && !header_->IsInlineAttachment());
}

bool TEmailMsgPart::WriteTo(std::vector<std::string>& target, bool full) {
    return WriteLines(target, full);
}

bool TEmailMsgPart::WriteBody(std::vector<std::string>& target, bool full) {
    return WriteBodyLines(target, full);
}

bool TEmailMsgPart::TakeTo(TLinePieces& target) {
    return WriteLines(target, true);
}

bool TEmailMsgPart::DecodeToBytes(std::string& bytes) {
    bool found = false;
    const TMIMEDecoderClass decoder = DecoderOf(header_, &found);
    bool result = decodeResult_.value_or(found);
    if (decodedCache_.empty() && !rawText_.empty()) {
        if (IsBinaryFamily(decoder))
            decodedCache_ = TextOf(rawText_);
        else
            result = FillDecodedCache(decoder);
    }
    bytes = decodedCache_;
    return result;
}

bool TEmailMsgPart::DecodeToStringList(std::vector<std::string>& target, bool withSubparts) {
    bool found = false;
    const TMIMEDecoderClass decoder = DecoderOf(header_, &found);
    bool result = found;
    target.clear();
    if (withSubparts && !children_->Empty()) {
        (void)WriteBody(target, true);
    } else if (!rawText_.empty() && IsBinaryFamily(decoder)) {
        target = rawText_.Strings();
    } else {
        result = decodedCache_.empty() ? FillDecodedCache(decoder) : true;
        target = SplitLines(decodedCache_);
    }
    return result;
}

bool TEmailMsgPart::DecodeInPieces(const std::function<bool(std::string_view)>& write) {
    if (!decodedCache_.empty() || DecoderOf(header_) != TBase64Decoder::Class() || ReportProgress()) {
        std::stringstream content;
        (void)DecodeToStream(content, false);
        const std::string bytes = std::move(content).str();
        return bytes.empty() || write(bytes);
    }
    constexpr std::size_t kBlockBytes = 256 * 1024;
    std::string block;
    block.reserve(kBlockBytes + 1024);
    for (const std::string_view line : rawText_) {
        AppendBase64DecodedLine(line, block);
        if (block.size() < kBlockBytes) continue;
        if (!write(block)) return false;
        block.clear();
    }
    return block.empty() || write(block);
}

bool TEmailMsgPart::DecodeToStream(std::iostream& stream, bool withSubparts) {
    bool found = false;
    const TMIMEDecoderClass decoder = DecoderOf(header_, &found);
    if (withSubparts && !children_->Empty()) {
        std::vector<std::string> lines;
        (void)WriteBody(lines, true);
        stream << TextOfLines(lines);
        return found;
    }
    if (!decodedCache_.empty()) {
        stream << decodedCache_;
        return true;
    }
    if (IsBinaryFamily(decoder)) {
        stream << TextOf(rawText_);
        return found;
    }
    std::stringstream decoded;
    if (!DecodeLinesOf(decoder, rawText_, decoded)) {
        stream << TextOf(rawText_);
        return false;
    }
    decodedCache_ = std::move(decoded).str();
    stream << decodedCache_;
    return found;
}

void TEmailMsgPart::DestroyChildren() {
    std::vector<TEmailHeader*> headers;
    children_->ForEach([&](TEmailMsgPart& part) {
        if (part.header_ != nullptr && part.header_ != header_) headers.push_back(part.header_);
        return std::string();
    });
    while (!children_->Empty())
        delete children_->parts_.back();  // from the back, where leaving costs nothing
    std::sort(headers.begin(), headers.end());
    headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
    for (TEmailHeader* header : headers) {
        THeaderOwner* owner = header->Owner();
        const bool stillUsed = owner != nullptr && owner->PartOfHeader(*header) != nullptr;
        if (!stillUsed && !header->IsMessageHeader()) delete header;
    }
}

bool TEmailMsgPart::EncodeFromStringList(const std::vector<std::string>& lines, bool reparse) {
    // Attached messages and multiparts are always rebuilt from the new lines, so asking
    // for it changes nothing here.
    (void)reparse;
    bool found = false;
    const TMIMEDecoderClass decoder = DecoderOf(header_, &found);
    InvalidateCache();
    rawText_.clear();
    // A type without sub-parts is never re-parsed: its lines would stand unencoded
    // under a header that names an encoding.
    if (HasSubtreeType(header_)) {
        DestroyChildren();
        std::vector<std::string> copy = lines;
        ParseBody(copy, {}, true);
        if (children_->Empty() && !IsBinaryFamily(decoder)) {
            // Nothing was parsed out of the lines, so they are the content itself and
            // are encoded when written.
            decodedCache_ = TextOf(rawText_);
            rawText_.clear();
        }
    } else if (IsBinaryFamily(decoder)) {
        rawText_ = TLineViews::Owning(lines);
    } else {
        decodedCache_ = TextOfLines(lines);
    }
    MarkModified();
    return found;
}

void TEmailMsgPart::GetBodyText(std::vector<std::string>& target, bool recurse) {
    if (header_ != nullptr) {
        const bool html = header_->IsHtml();
        if (html || header_->IsPlainText()) {
            std::string bytes;
            if (header_->IsEncoded()) {
                std::stringstream stream;
                (void)DecodeToStream(stream, true);
                bytes = std::move(stream).str();
            } else {
                bytes = TextOf(RawText());
            }
            std::vector<std::string> lines = SplitLines(bytes);
            if (html) HtmlToText(lines);
            AppendMoved(target, std::move(lines));
        }
    }
    if (recurse)
        for (TEmailMsgPart* child : children_->parts_)
            child->GetBodyText(target, true);
}

std::string TEmailMsgPart::HtmlText() {
    std::string bytes;
    if (DecodeToBytes(bytes)) return bytes;
    return TextOf(RawText());
}

void TEmailMsgPart::SetHtmlText(std::string_view text) {
    if (HasSubtreeType(header_) || IsBinaryFamily(DecoderOf(header_))) {
        (void)EncodeFromStringList(SplitLines(text), false);
        return;
    }
    // Encoded when written: the bytes stay as they are, line breaks and all (a UTF-16
    // body split at its LF bytes would lose its alignment).
    InvalidateCache();
    rawText_.clear();
    decodedCache_.assign(text);
    MarkModified();
}

std::string TEmailMsgPart::Charset() const {
    std::string charset;
    if (header_ != nullptr) (void)header_->GetDecodedParam("Content-Type", "charset", charset);
    return charset;
}

const THtmlReading& TEmailMsgPart::HtmlReading() {
    if (!htmlReading_) htmlReading_ = std::make_unique<THtmlReading>(HtmlText(), Charset());
    return *htmlReading_;
}

void TEmailMsgPart::GetExtImageRefUrls(std::vector<TImageRef>& target) {
    if (imageRefs_) {
        target = *imageRefs_;
        return;
    }
    std::vector<std::string> found;
    if (TEmailMsg* message = Message()) message->GetContentLocations(found);
    std::unordered_set<std::string> locations;
    for (const std::string& location : found) locations.insert(AsciiLower(location));
    GetExtImageRefUrls(target, locations);
}

void TEmailMsgPart::GetExtImageRefUrls(std::vector<TImageRef>& target,
                                       const std::unordered_set<std::string>& locations) {
    if (imageRefs_) {
        target = *imageRefs_;
        return;
    }
    target.clear();
    const auto isLocation = [&locations](std::string_view url) { return locations.contains(AsciiLower(url)); };
    for (const THtmlReference& ref : HtmlReading().References()) {
        TImageRef found{ref.url, ref.kind};
        // The part is named by the address as written, or as the <base> makes it.
        if (ref.kind != TImageRefKind::ContentId && !locations.empty()) {
            if (isLocation(ref.written)) found = {ref.written, TImageRefKind::ContentLocation};
            else if (isLocation(ref.url)) found.kind = TImageRefKind::ContentLocation;
        }
        target.push_back(std::move(found));
    }
    imageRefs_ = target;
}

bool TEmailMsgPart::FillDecodedCache(TMIMEDecoderClass decoder) {
    std::stringstream stream;
    const bool result = DecodeLinesOf(decoder, rawText_, stream);
    decodedCache_ = std::move(stream).str();
    decodeResult_ = result;
    return result;
}

bool TEmailMsgPart::MayHoldInformation() {
    const TMIMEDecoderClass decoder = DecoderOf(header_);
    // The default decoder reads a text as quoted-printable only where a line ends in a
    // soft break ('='); without one it gives the lines as they are, as the binary family
    // does, and they are looked through without decoding them.
    const auto softBreak = [](std::string_view line) { return !line.empty() && line.back() == '='; };
    if (!rawText_.empty() &&
        (IsBinaryFamily(decoder) ||
         (decoder == TDefaultDecoder::Class() && std::none_of(rawText_.begin(), rawText_.end(), softBreak))))
        return std::any_of(rawText_.begin(), rawText_.end(), [](std::string_view line) {
            return line.find(kInformationMarkerName) != std::string_view::npos;
        });
    if (decodedCache_.empty()) (void)FillDecodedCache(decoder);
    return decodedCache_.find(kInformationMarkerName) != std::string::npos;
}

bool TEmailMsgPart::RemoveVornInfo() {
    bool found = false;
    if ((header_ == nullptr || !header_->IsAttachment()) && MayHoldInformation()) {
        std::vector<std::string> lines;
        (void)DecodeToStringList(lines, false);
        std::string text = TextOfLines(lines);
        for (const TMarkerPair& pair : kInfoMarkers) {
            // A marker without its partner is no block: the next pair is tried.
            const std::size_t begin = text.find(pair.begin);
            const std::size_t end = text.find(pair.end);
            if (begin == std::string::npos || end == std::string::npos) continue;
            found = true;
            const std::size_t blockEnd = end + pair.end.size();
            if (blockEnd > begin) {
                text.erase(begin, blockEnd - begin);
                (void)EncodeFromStringList(SplitLines(text), false);
            }
            break;
        }
    }
    for (TEmailMsgPart* child : children_->parts_)
        if (child->RemoveVornInfo()) found = true;
    return found;
}

// --- TEmailMsgPartCollection ---------------------------------------------------------

TEmailMsgPartCollection::~TEmailMsgPartCollection() {
    // From the back: a part leaves parts_ itself, and leaving the front of a collection
    // of many parts would move all the others each time.
    while (!parts_.empty()) {
        TEmailMsgPart* part = parts_.back();
        delete part;
    }
}

TEmailMsgPart* TEmailMsgPartCollection::Items(int i) const {
    if (i < 0 || i >= Count()) return nullptr;
    return parts_[static_cast<std::size_t>(i)];
}

int TEmailMsgPartCollection::IndexOf(const TEmailMsgPart* part) const {
    const auto it = std::find(parts_.begin(), parts_.end(), part);
    return it == parts_.end() ? -1 : static_cast<int>(it - parts_.begin());
}

TEmailMsgPart* TEmailMsgPartCollection::Add() {
    return new TEmailMsgPart(this);
}

TEmailMsgPart* TEmailMsgPartCollection::Insert(int i) {
    return new TEmailMsgPart(this, std::max(i, 0));
}

void TEmailMsgPartCollection::SetItem(int i, TEmailMsgPart* part) {
    if (i < 0 || i >= Count()) return;
    parts_[static_cast<std::size_t>(i)] = part;
    if (part != nullptr) part->parent_ = this;
}

void TEmailMsgPartCollection::Attach(TEmailMsgPart* part, int position) {
    if (part == nullptr) return;
    if (part->parent_ != nullptr && part->parent_ != this) part->parent_->Detach(part);
    if (IndexOf(part) >= 0) return;
    if (position < 0 || position >= Count()) {
        parts_.push_back(part);
    } else {
        parts_.insert(parts_.begin() + position, part);
    }
    part->parent_ = this;
}

void TEmailMsgPartCollection::Detach(TEmailMsgPart* part) {
    const int index = IndexOf(part);
    if (index < 0) return;
    parts_.erase(parts_.begin() + index);
    part->parent_ = nullptr;
}

void TEmailMsgPartCollection::Delete(int i) {
    TEmailMsgPart* part = Items(i);
    if (part == nullptr) return;
    if (i > 0 && i == Count() - 1) parts_[static_cast<std::size_t>(i - 1)]->boundaryLine_ = part->boundaryLine_;
    part->MarkModified();
    delete part;
}

bool TEmailMsgPartCollection::Remove(TEmailMsgPart* part) {
    const int index = IndexOf(part);
    if (index >= 0) {
        Delete(index);
        return true;
    }
    return std::any_of(parts_.begin(), parts_.end(),
                       [part](TEmailMsgPart* p) { return p->children_->Remove(part); });
}

int TEmailMsgPartCollection::DeleteParts(const std::function<bool(const TEmailMsgPart*)>& doomed) {
    std::vector<TEmailMsgPart*> kept;
    std::vector<TEmailMsgPart*> gone;
    kept.reserve(parts_.size());
    for (TEmailMsgPart* part : parts_) (doomed(part) ? gone : kept).push_back(part);
    if (gone.empty()) return 0;
    const bool lastGoes = gone.back() == parts_.back();
    if (lastGoes && !kept.empty() && parts_.size() > 1 && kept.front() != parts_.back())
        kept.back()->boundaryLine_ = parts_.back()->boundaryLine_;
    parts_ = std::move(kept);
    for (TEmailMsgPart* part : gone) {
        part->MarkModified();
        // Out of the collection already: the destructor need not look for it.
        part->parent_ = nullptr;
        delete part;
    }
    return static_cast<int>(gone.size());
}

bool TEmailMsgPartCollection::KeepOneBodyPart() {
    if (parts_.size() != 1 || !parts_.front()->IsPreamble()) return false;
    TEmailMsgPart* preamble = parts_.front();
    const std::string closing = preamble->boundaryLine_;
    if (!closing.ends_with("--") || closing.size() <= 4) return false;
    auto* part = new TEmailMsgPart(this);
    part->parseSubparts_ = preamble->parseSubparts_;
    part->SetHeader(new TEmailHeader(preamble->Owner()));
    (void)part->header_->SetField("Content-Type", "text/plain");
    preamble->boundaryLine_ = closing.substr(0, closing.size() - 2);
    part->boundaryLine_ = closing;
    part->MarkModified();
    return true;
}

TEmailMsgPart* TEmailMsgPartCollection::FindByField(std::string_view name, std::string_view value) const {
    for (TEmailMsgPart* part : parts_) {
        if (TEmailMsgPart* inner = part->children_->FindByField(name, value)) return inner;
        std::string field;
        if (part->header_ != nullptr && part->header_->GetDecodedField(name, field) &&
            (EqualsNoCase(field, value) || EqualsNoCase(WithoutBlanksAndTabs(field), value)))
            return part;
    }
    return nullptr;
}

std::string TEmailMsgPartCollection::ForEach(const TPartFunction& fn) const {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        TEmailMsgPart* part = parts_[i];
        std::string answer = fn(*part);
        if (!answer.empty()) return answer;
        answer = part->children_->ForEach(fn);
        if (!answer.empty()) return answer;
    }
    return {};
}

TEmailMsgPart* TEmailMsgPartCollection::FindAlternative() const {
    for (TEmailMsgPart* part : parts_) {
        const TEmailHeader* header = part->header_;
        if (header != nullptr && header->IsMultipartAlternative() && !header->IsMessagePart())
            return part;
    }
    for (TEmailMsgPart* part : parts_) {
        const TEmailHeader* header = part->header_;
        if (header != nullptr && header->IsMessagePart()) continue;
        if (TEmailMsgPart* inner = part->children_->FindAlternative()) return inner;
    }
    return nullptr;
}

namespace {

template <class Repair>
bool RepairTree(const TEmailMsgPartCollection& parts, Repair repair) {
    bool changed = false;
    parts.ForEach([&](TEmailMsgPart& part) {
        if (part.Header() != nullptr && repair(*part.Header())) changed = true;
        return std::string();
    });
    return changed;
}

}  // namespace

bool TEmailMsgPartCollection::UnfoldFileNames() {
    return RepairTree(*this, [](TEmailHeader& h) { return h.UnfoldFileNames(); });
}

bool TEmailMsgPartCollection::TrimFileNameDots() {
    return RepairTree(*this, [](TEmailHeader& h) { return h.TrimFileNameDots(); });
}

bool TEmailMsgPartCollection::CleanFileNames() {
    return RepairTree(*this, [](TEmailHeader& h) { return h.CleanFileNames(); });
}

bool TEmailMsgPartCollection::ConvertAttachedMessages() {
    bool changed = false;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        TEmailMsgPart* part = parts_[i];
        if (part->header_ != nullptr && part->header_->IsRfc822()) {
            std::vector<std::string> lines;
            (void)part->DecodeToStringList(lines, true);
            TEmailMsg attached;
            attached.SetSaveOnDestroy(false);
            attached.SetEnsureTextBodyFlag(false);
            (void)attached.SetRawMail(lines);
            if (attached.ExtractUuencodedAttachments()) {
                std::vector<std::string> written;
                (void)attached.SaveToLines(written, true);
                (void)part->EncodeFromStringList(written, true);
                changed = true;
            }
        }
        if (part->children_->ConvertAttachedMessages()) changed = true;
    }
    return changed;
}

}  // namespace gatemoor
