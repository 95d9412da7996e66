// The body of a message as a tree of MIME parts. A part is a header (shared or its own),
// its raw body lines as they stand in the message (views of the message's text), a cache of its decoded bytes and the
// collection of its sub-parts. The message drives parsing; a part consumes its share of
// the enclosing body, turns multiparts and attached messages into sub-trees and writes
// itself back. Parts take no locks: they belong to their message, which one thread has
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mail/EmailDecoders.h"
#include "mail/HtmlReading.h"

namespace gatemoor {

class TEmailHeader;
class TEmailMsg;
class TEmailMsgPart;
class TEmailMsgPartCollection;
class TMIMEDecoder;
class THeaderOwner;

// Parts nested deeper than this stay opaque bodies: their multipart or attached-message
// content is kept as raw lines and not parsed into children. Real mail nests a handful
// of levels; hostile mail can nest thousands, and every walk of the tree recurses.
inline constexpr int kMaxPartDepth = 100;

// The two snip markers that replace attachment bodies in the short form of a message.
// Each entry ends in CR LF, so it is written as the marker line and an empty line.
inline constexpr std::string_view kSnipEncodedAttachment =
    "[[[ Snip --- Encoded attachment --- Snip ]]]\r\n";
inline constexpr std::string_view kSnipInlineAttachment =
    "[[[ Snip --- Inline attachment --- Snip ]]]\r\n";

// The marker pairs of the information blocks that an earlier screening inserted.
inline constexpr std::string_view OLD_BEGIN_VORN_INFO_TEXT_STR =
    "======== Begin Vornsmithy Information ========";
inline constexpr std::string_view OLD_END_VORN_INFO_TEXT_STR =
    "========  End Vornsmithy Information  ========";
inline constexpr std::string_view BEGIN_VORN_INFO_TEXT_STR =
    "---------------------Begin_Vornsmithy_Information--------------------";
inline constexpr std::string_view END_VORN_INFO_TEXT_STR =
    "----------------------End_Vornsmithy_Information---------------------";
inline constexpr std::string_view BEGIN_VORN_INFO_HTML_STR = "<!Begin_Vornsmithy_Information>";
inline constexpr std::string_view END_VORN_INFO_HTML_STR = "<!End_Vornsmithy_Information>";
inline constexpr std::string_view BEGIN_VORN_INFO_STR = "Begin_Vornsmithy_Information";
inline constexpr std::string_view END_VORN_INFO_STR = "End_Vornsmithy_Information";
// What every one of the markers above holds.
inline constexpr std::string_view kInformationMarkerName = "Vornsmithy";

// The lines of an enclosing body that parsing hands from part to part: each part takes
// its share from the front. A cursor instead of erasing from the front of the list, so
// that a body of many parts is consumed in linear time. The lines are views of the text
// `store` holds (`lines`): a part's share is a run of them, not a copy. When the store is
// strings that only this source holds (`own`, and `lines` empty), a part's share is
// moved out of them into a store of the part's own, which the part hands on when written:
// a message that came as strings is never held twice.
struct TLineSource {
    std::vector<std::string_view> lines;
    std::vector<std::string>* own = nullptr;
    std::size_t pos = 0;
    TLineStore store;

    // A source of the lines of `list`, which is left empty.
    [[nodiscard]] static TLineSource Of(TLineViews&& list);
    [[nodiscard]] std::size_t Size() const { return own != nullptr ? own->size() : lines.size(); }
    [[nodiscard]] std::string_view Line(std::size_t i) const {
        return own != nullptr ? std::string_view((*own)[i]) : lines[i];
    }
    [[nodiscard]] bool Empty() const { return pos >= Size(); }
    [[nodiscard]] std::size_t Remaining() const { return Size() - pos; }
    // The lines from `pos` up to `end`; `pos` becomes `end`. When they are most of the
    // source, its list (or its strings) go with them and the few lines after them move
    // to a new one, so that a large body is never listed twice while it is parsed.
    TLineViews Take(std::size_t end);
    // The remaining lines; the source is empty afterwards.
    TLineViews TakeRest();
    // The strings of lines [from, to), moved out of `own` or made from the views.
    [[nodiscard]] std::vector<std::string> Strings(std::size_t from, std::size_t to);
};

// A message's lines in order, held in pieces: a body taken out of a message is a piece
// of its own (its views, or its strings moved) instead of being copied into one long
// list, so that a large message written out of its model is never held twice, not even
// its list of lines.
class TLinePieces {
public:
    // Where lines written one by one go: a list after every piece.
    std::vector<std::string>& Tail() { return tail_; }
    // Adds `lines` as a piece of their own (a few go to the tail).
    void Add(std::vector<std::string>&& lines);
    void Add(TLineViews&& lines);
    [[nodiscard]] bool Empty() const { return LineCount() == 0; }
    [[nodiscard]] std::size_t LineCount() const;
    // The last line; only when not Empty.
    [[nodiscard]] std::string_view Back() const;
    // Appends `text` to the last line; only when not Empty.
    void AppendToBack(std::string_view text);
    // Hands `visit` every line in order; stops at the first line it refuses (false), and
    // answers whether every line was taken.
    template <typename Visit>
    bool ForEachLine(Visit&& visit) const {
        for (const TLineViews& piece : pieces_)
            for (const std::string_view line : piece)
                if (!visit(line)) return false;
        for (const std::string& line : tail_)
            if (!visit(std::string_view(line))) return false;
        return true;
    }
    // The pieces, the tail the last of them.
    [[nodiscard]] const std::vector<TLineViews>& Pieces();
    // Hands the pieces out, first to last; empty afterwards.
    [[nodiscard]] std::vector<TLineViews> Take();
    // Every line in one list; empty afterwards.
    [[nodiscard]] std::vector<std::string> Joined();

private:
    void CloseTail();

    std::vector<TLineViews> pieces_;
    std::vector<std::string> tail_;  // after the last piece
};

// Takes a header block from the front of `source` as TEmailHeader::LoadFromLines does,
// except that the block also ends before a line that is a delimiter of `delimiter` (the
// enclosing multipart's "--" + boundary; may be empty) or of the block's own boundary:
// a header that runs into a delimiter leaves it, and the part after it, to the body.
bool LoadHeaderBlock(TEmailHeader& header, TLineSource& source, bool skipLeadingEmptyLines,
                     std::string_view delimiter);

class TEmailMsgPart {
public:
    // Enters `parent` at `position` (-1 or beyond the end: appended) unless it is there.
    explicit TEmailMsgPart(TEmailMsgPartCollection* parent, int position = -1);
    // Frees the children, lines and caches and leaves the parent. Headers are never
    // freed here: they belong to the message.
    ~TEmailMsgPart();
    TEmailMsgPart(const TEmailMsgPart&) = delete;
    TEmailMsgPart& operator=(const TEmailMsgPart&) = delete;

    // The header's owner as a message; null without header or owner.
    [[nodiscard]] TEmailMsg* Message() const;
    [[nodiscard]] THeaderOwner* Owner() const;
    // The parent collection's level; 0 without parent.
    [[nodiscard]] int Depth() const;

    [[nodiscard]] TEmailHeader* Header() const { return header_; }
    // Also keeps the owner's index of which part has which header true.
    void SetHeader(TEmailHeader* header);
    [[nodiscard]] TEmailMsgPartCollection* Parent() const { return parent_; }
    [[nodiscard]] TEmailMsgPartCollection& Children() { return *children_; }
    [[nodiscard]] const TEmailMsgPartCollection& Children() const { return *children_; }

    // The body lines; regenerated from the decode cache first when they are empty and
    // the cache is not.
    [[nodiscard]] const TLineViews& RawText();
    // Replaces the body lines: empties the decode cache and marks the message modified.
    void SetRawText(std::vector<std::string> lines);
    void SetRawText(TLineViews lines);
    // The body lines as they stand, without regeneration.
    [[nodiscard]] const TLineViews& StoredRawText() const { return rawText_; }
    [[nodiscard]] const std::string& DecodeCache() const { return decodedCache_; }

    // The delimiter line that follows this part in its parent ("--b", "--b--"), or empty.
    [[nodiscard]] const std::string& BoundaryLine() const { return boundaryLine_; }
    void SetBoundaryLine(std::string line) { boundaryLine_ = std::move(line); }
    [[nodiscard]] bool ParseSubpartsFlag() const { return parseSubparts_; }
    void SetParseSubpartsFlag(bool parse) { parseSubparts_ = parse; }

    // The header is multipart and this is the first part of its parent.
    [[nodiscard]] bool IsPreamble() const;
    [[nodiscard]] bool IsLastPart() const;
    // False for the message's main header; otherwise true unless a child shares it.
    [[nodiscard]] bool WritesHeader() const;

    // Takes this part's share of `source` up to `boundary` (empty: all of it), then
    // parses the sub-parts. True when the end of the enclosing body was reached: no
    // boundary, no delimiter found, or the closing delimiter ("--" + boundary + "--").
    bool ParseBody(TLineSource& source, std::string_view boundary, bool raw);
    bool ParseBody(std::vector<std::string>& lines, std::string_view boundary, bool raw);
    // Builds the children of a multipart or attached-message part (not of a preamble
    // part, nor beyond kMaxPartDepth).
    void ParseSubparts(bool raw);

    // Appends the part: header and empty line when it writes its header, the body
    // (re-encoded when the children were parsed from a decoded copy), the boundary line.
    // With `full` false attachment bodies become the snip markers. True when every
    // body in it was complete.
    bool WriteTo(std::vector<std::string>& target, bool full);
    bool WriteBody(std::vector<std::string>& target, bool full);
    // The short form (WriteTo not `full`) writes this part's own body lines, not a snip
    // marker in their place.
    [[nodiscard]] bool ShortFormKeepsBody() const;
    // WriteTo in full, with the bodies taken out of the parts rather than copied: the
    // part is spent afterwards and good only for destruction.
    bool TakeTo(TLinePieces& target);

    // The decoded body as lines / bytes; with sub-parts, the serialised children and
    // epilogue instead. False when the header names no transfer encoding or decoding
    // failed.
    bool DecodeToStringList(std::vector<std::string>& target, bool withSubparts);
    bool DecodeToStream(std::iostream& stream, bool withSubparts);
    // The bytes DecodeToStream(stream, false) writes, handed to `write` a block at a
    // time: a base64 body (the usual attachment) is decoded line by line and never held
    // whole, nor kept in the cache. False when `write` refused a block.
    bool DecodeInPieces(const std::function<bool(std::string_view)>& write);
    // The decoded bytes of the part's own body (the cache, filled when needed).
    bool DecodeToBytes(std::string& bytes);
    // Replaces the content with `lines` (not transfer-encoded); a multipart or attached
    // message, or `reparse`, rebuilds the children from them.
    bool EncodeFromStringList(const std::vector<std::string>& lines, bool reparse);

    // Appends the text of text parts (HTML converted to text), with `recurse` also of
    // every child in order.
    void GetBodyText(std::vector<std::string>& target, bool recurse);
    // The part's body as the HTML checks read and rewrite it: its decoded bytes, or its
    // lines as they stand (joined with CR LF after each) when it names no encoding or
    // does not decode: a mail program shows them so.
    [[nodiscard]] std::string HtmlText();
    // Replaces the body with `text` (not transfer-encoded): an encoded part keeps the
    // bytes exactly and encodes them when written; a part without encoding takes them as
    // lines.
    void SetHtmlText(std::string_view text);
    // The charset parameter of the part's Content-Type; empty without one.
    [[nodiscard]] std::string Charset() const;
    // HtmlText read as a browser reads it (HtmlReading.h); read once, and again after the
    // content changed.
    [[nodiscard]] const THtmlReading& HtmlReading();

    // What the part's HTML makes a browser load without a click, each with its kind: a
    // "cid:" reference is ContentId, one that equals (ignoring case) a Content-Location
    // of `locations` (given in lower case, spaces and tabs removed) is ContentLocation. Computed
    // once until the content changes. The first form collects the locations of the whole
    // message itself; a caller asking about many parts passes them once.
    void GetExtImageRefUrls(std::vector<TImageRef>& target);
    void GetExtImageRefUrls(std::vector<TImageRef>& target, const std::unordered_set<std::string>& locations);
    // Removes the first information block of each part of the sub-tree; true when a
    // complete marker pair was found anywhere in it.
    bool RemoveVornInfo();

    // A number no other part of this process had or will have: what the screening keeps
    // about a part is filed under it, and it is never reused as an address may be.
    [[nodiscard]] std::uint64_t Serial() const { return serial_; }

private:
    friend class TEmailMsgPartCollection;

    void InvalidateCache();
    void MarkModified() const;
    // Decodes the raw lines into the decoded cache; the decoder's answer, kept.
    bool FillDecodedCache(const TMIMEDecoder* decoder);
    // False when the part's text cannot hold an information block: every marker names
    // the block's maker, and text without that name needs no closer look.
    bool MayHoldInformation();
    // A new header owned by the message, parsed from the front of `source`.
    TEmailHeader* NewHeaderFrom(TLineSource& source, std::string_view delimiter);
    void RunChildrenLoop(TLineSource& source, std::string_view boundary);
    // WriteTo and WriteBody for a list (bodies copied) and for pieces (bodies taken).
    template <typename TTarget>
    bool WriteLines(TTarget& target, bool full);
    template <typename TTarget>
    bool WriteBodyLines(TTarget& target, bool full);
    // Destroys every child and the headers that belong to those children alone.
    void DestroyChildren();

    const std::uint64_t serial_;
    TEmailMsgPartCollection* parent_ = nullptr;
    TEmailMsgPartCollection* children_ = nullptr;
    TEmailHeader* header_ = nullptr;
    TLineViews rawText_;
    std::string decodedCache_;
    // What DecodeToBytes answered when it decoded the cache: it answers the same again,
    // so that the HTML text of a part is the same text every time it is asked for.
    std::optional<bool> decodeResult_;
    std::optional<std::vector<TImageRef>> imageRefs_;
    std::unique_ptr<THtmlReading> htmlReading_;
    std::string boundaryLine_;
    // The text before the delimiter when the delimiter stood inside a line: written back
    // on that same line, so that saving never turns it into a delimiter for readers.
    std::string inlinePrefix_;
    bool parseSubparts_ = true;
};

// One level of the part tree. It owns its parts: destroying it destroys them, first to
// last.
class TEmailMsgPartCollection {
public:
    explicit TEmailMsgPartCollection(int level = 0) : level_(level) {}
    ~TEmailMsgPartCollection();
    TEmailMsgPartCollection(const TEmailMsgPartCollection&) = delete;
    TEmailMsgPartCollection& operator=(const TEmailMsgPartCollection&) = delete;

    [[nodiscard]] int Level() const { return level_; }
    // The part whose children these are; null for a message's top level.
    [[nodiscard]] TEmailMsgPart* OwnerPart() const { return ownerPart_; }
    [[nodiscard]] int Count() const { return static_cast<int>(parts_.size()); }
    // Null for an index outside 0..Count()-1.
    [[nodiscard]] TEmailMsgPart* Items(int i) const;
    [[nodiscard]] int IndexOf(const TEmailMsgPart* part) const;
    [[nodiscard]] bool Empty() const { return parts_.empty(); }

    // A new empty part at the end / at position i.
    TEmailMsgPart* Add();
    TEmailMsgPart* Insert(int i);
    // Replaces the reference at i (below Count()) without freeing the old part.
    void SetItem(int i, TEmailMsgPart* part);
    // Moves an existing part in (at the end, or at `position`) / out, without freeing.
    void Attach(TEmailMsgPart* part, int position = -1);
    void Detach(TEmailMsgPart* part);
    // Destroys the part at i; the last part (i > 0) first hands its boundary line to the
    // part before it.
    void Delete(int i);
    // Delete here, else in each part's children; true when found.
    bool Remove(TEmailMsgPart* part);
    // Destroys every part of this collection for which `doomed` answers true, in one
    // pass, as Delete would one after the other: when the last part goes, the new last
    // part takes its boundary line. The number destroyed. Deleting parts one by one
    // costs a search of the collection each; a message of many parts loses thousands.
    int DeleteParts(const std::function<bool(const TEmailMsgPart*)>& doomed);
    // A multipart level that removals left with nothing but its preamble gets an empty
    // text part that carries the closing delimiter: a multipart without body part is
    // malformed, and readers would take the closing delimiter for a missing opening one.
    // Nothing otherwise; true when a part was added.
    bool KeepOneBodyPart();

    // Depth-first, children before the part itself: the first part whose decoded field
    // equals `value` ignoring case, as it is or without its spaces and tabs.
    [[nodiscard]] TEmailMsgPart* FindByField(std::string_view name, std::string_view value) const;
    // Pre-order walk; the first non-empty answer of `fn` ends it.
    using TPartFunction = std::function<std::string(TEmailMsgPart& part)>;
    std::string ForEach(const TPartFunction& fn) const;
    // The first direct multipart/alternative child that is not an attached message,
    // else the same search inside each child that is not an attached message.
    [[nodiscard]] TEmailMsgPart* FindAlternative() const;

    bool UnfoldFileNames();
    bool TrimFileNameDots();
    bool CleanFileNames();
    // Extracts uuencoded attachments inside every attached message of the sub-tree.
    bool ConvertAttachedMessages();

private:
    friend class TEmailMsgPart;

    int level_;
    TEmailMsgPart* ownerPart_ = nullptr;
    std::vector<TEmailMsgPart*> parts_;
};

}  // namespace gatemoor
