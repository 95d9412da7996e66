#include "mail/HtmlReading.h"

#include <gumbo.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "mail/CssReading.h"
#include "mail/DataUrl.h"
#include "mail/UrlReading.h"
#include "mail/XmlReading.h"
#include "util/VornUtil.h"

namespace gatemoor {
// The reading proper. Named rather than anonymous: THtmlReading keeps a full reading.
namespace html_detail {

// Rounds of revealing <noscript> content that was itself hidden inside the content of
// another; real mail needs one.
constexpr int kMaxNoscriptRounds = 8;

// --- Names -----------------------------------------------------------------------------

template <std::size_t N>
[[nodiscard]] bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 4> kFrameElements{"iframe", "frame", "frameset", "fencedframe"};
constexpr std::array<std::string_view, 4> kObjectElements{"object", "embed", "applet", "portal"};
// Elements whose src or data is a document of its own.
constexpr std::array<std::string_view, 6> kDocumentElements{"iframe", "frame", "fencedframe", "portal", "embed",
                                                            "object"};
constexpr std::array<std::string_view, 6> kScriptSchemes{"vbscript", "vbs",  "livescript",
                                                         "mocha",    "perlscript", "wmlscript"};
// Attributes whose value a browser follows as an address somewhere (loaded, navigated
// to, submitted to, or set by an animation).
constexpr std::array<std::string_view, 20> kAddressAttributes{
    "href",  "src",   "action", "formaction", "data",    "poster",   "background",
    "lowsrc", "dynsrc", "codebase", "cite",    "longdesc", "usemap", "classid",
    "manifest", "icon", "profile", "code",    "to",      "from"};

[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

[[nodiscard]] std::string_view TrimmedView(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The language a script's type names: its subtype without parameters and without the
// "x-" and "vnd.wap." prefixes ("text/vbscript", "application/x-perlscript",
// "text/vnd.wap.wmlscript").
[[nodiscard]] std::string_view ScriptTypeLanguage(std::string_view type) {
    type = TrimmedView(type.substr(0, type.find(';')));
    if (const std::size_t slash = type.find('/'); slash != std::string_view::npos) type.remove_prefix(slash + 1);
    type = TrimmedView(type);
    for (const std::string_view prefix : {std::string_view("x-"), std::string_view("vnd.wap.")})
        if (StartsWithNoCase(type, prefix)) type.remove_prefix(prefix.size());
    return type;
}

// Data documents: what a frame shows as a page of its own, with its scripts (HTML, and
// XML of every type: XHTML, SVG ...).
[[nodiscard]] bool IsDataDocument(std::string_view url) {
    std::string_view type = url.substr(5);  // after "data:"
    type = type.substr(0, type.find_first_of(",;"));
    return DataDocumentTypeOf(AsciiLower(TrimmedView(type))) != TDataDocumentType::None;
}

[[nodiscard]] std::string ElementName(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN) return AsciiLower(gumbo_normalized_tagname(element.tag));
    GumboStringPiece piece = element.original_tag;
    if (piece.length == 0) return {};
    gumbo_tag_from_original_text(&piece);
    return AsciiLower(std::string_view(piece.data, piece.length));
}

// "xlink:href" and "href" in the XLink namespace are both "href".
[[nodiscard]] std::string AttributeName(std::string_view written) {
    std::string name = AsciiLower(written);
    if (const std::size_t colon = name.find(':'); colon != std::string::npos && name.starts_with("xlink"))
        name.erase(0, colon + 1);
    return name;
}

// --- Places in the text --------------------------------------------------------------

// Where a reference stands and what neutralises it there.
enum class TSiteType {
    None,            // cannot be neutralised in place: a rewrite that must fails
    AttributeValue,  // an attribute's value, replaced by the link
    AttributeCss,    // an address inside CSS in an attribute: the value is written anew
    RawCss,          // a CSS token in the text of a style element
    Removal,         // removed with what holds it
};

struct TSite {
    TSiteType type = TSiteType::None;
    std::size_t begin = 0;  // the span in the text (value without quotes, CSS token, what goes)
    std::size_t end = 0;
    char quote = 0;  // of an attribute value; 0 unquoted
    // AttributeCss: the span inside the attribute's decoded value.
    std::size_t cssBegin = 0;
    std::size_t cssEnd = 0;
    TCssRefForm form = TCssRefForm::UrlToken;
    THtmlRemoval removal = THtmlRemoval::StyleImport;
    std::string removalText;  // what takes the place of a removed span
    // AttributeValue: the whole attribute, from its name, removed with a document that
    // its value holds (0 and 0 when it cannot be).
    std::size_t attributeBegin = 0;
    std::size_t attributeEnd = 0;
    // RawCss of an @import rule: where its address stands.
    std::size_t addressBegin = 0;
    std::size_t addressEnd = 0;
    TCssRefForm addressForm = TCssRefForm::UrlToken;
};

struct TDataDocument;

struct TOccurrence {
    THtmlReference ref;
    TSite site;
    // A data: address that holds a document, read: what the document loads is found in
    // it, and the address is written anew (or removed) to change it.
    std::shared_ptr<const TDataDocument> inner;
};

// An attribute holding CSS with addresses: its value is rewritten as a whole.
struct TCssAttribute {
    std::size_t begin = 0;  // the value without its quotes
    std::size_t end = 0;
    char quote = 0;
    std::string decoded;
};

// --- Charsets --------------------------------------------------------------------------

enum class TCharsetKind { Ascii, LeadBytes, Transcoded };

struct TCharset {
    TCharsetKind kind = TCharsetKind::Ascii;
    std::string iconvName;  // for Transcoded
};

[[nodiscard]] TCharset CharsetOf(std::string_view label) {
    static constexpr std::array<std::string_view, 7> kUtf16Le{"utf-16", "utf-16le", "unicode", "ucs-2", "csunicode",
                                                              "iso-10646-ucs-2", "unicodefeff"};
    static constexpr std::array<std::string_view, 2> kUtf16Be{"utf-16be", "unicodefffe"};
    static constexpr std::array<std::string_view, 21> kLeadBytes{
        "shift_jis", "shift-jis",  "sjis",      "ms_kanji", "csshiftjis", "windows-31j", "x-sjis",
        "ms932",     "cp932",      "gbk",       "gb2312",   "gb_2312-80", "x-gbk",       "cp936",
        "ms936",     "windows-936", "csgb2312", "gb18030",  "big5",       "big5-hkscs",  "cn-big5"};
    const std::string name = AsciiLower(TrimmedView(label));
    if (OneOf(name, kUtf16Le)) return {TCharsetKind::Transcoded, "UTF-16LE"};
    if (OneOf(name, kUtf16Be)) return {TCharsetKind::Transcoded, "UTF-16BE"};
    if (name == "iso-2022-jp" || name == "csiso2022jp") return {TCharsetKind::Transcoded, "ISO-2022-JP"};
    if (name == "iso-2022-kr" || name == "csiso2022kr") return {TCharsetKind::Transcoded, "ISO-2022-KR"};
    if (name == "iso-2022-cn") return {TCharsetKind::Transcoded, "ISO-2022-CN"};
    if (name == "iso-2022-cn-ext") return {TCharsetKind::Transcoded, "ISO-2022-CN-EXT"};
    if (OneOf(name, kLeadBytes) || name == "csbig5" || name == "x-x-big5") return {TCharsetKind::LeadBytes, {}};
    return {};
}

// A text transcoded to UTF-8, with the place in the original of every byte.
struct TTranscoding {
    std::string utf8;
    std::vector<std::size_t> offsets;  // utf8.size() + 1 entries; the last is the text's end
};

// The text as UTF-8, one character at a time so that every byte written knows where it
// came from; a byte that does not decode becomes U+FFFD, as browsers decode. None when
// iconv does not know the charset.
[[nodiscard]] std::optional<TTranscoding> TranscodedWithOffsets(std::string_view text, const std::string& from) {
    iconv_t cd = ::iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    TTranscoding result;
    result.utf8.reserve(text.size() * 2);
    result.offsets.reserve(text.size() * 2 + 1);
    const auto emit = [&result](const char* bytes, std::size_t length, std::size_t at) {
        result.utf8.append(bytes, length);
        result.offsets.insert(result.offsets.end(), length, at);
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool progressed = false;
        for (std::size_t length = 1; length <= 8 && pos + length <= text.size(); ++length) {
            char* in = const_cast<char*>(text.data() + pos);
            std::size_t inLeft = length;
            char buffer[64];
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t done = ::iconv(cd, &in, &inLeft, &out, &outLeft);
            const std::size_t consumed = length - inLeft;
            if (consumed > 0) {
                emit(buffer, static_cast<std::size_t>(out - buffer), pos);
                pos += consumed;
                progressed = true;
                break;
            }
            if (done == static_cast<std::size_t>(-1) && errno == EINVAL) continue;
            break;
        }
        if (!progressed) {
            emit("\xEF\xBF\xBD", 3, pos);
            ++pos;
        }
    }
    result.offsets.push_back(text.size());
    ::iconv_close(cd);
    return result;
}

// `utf8` in the charset, from its initial state; none when it cannot be written so.
[[nodiscard]] std::optional<std::string> EncodedAs(std::string_view utf8, const std::string& to) {
    iconv_t cd = ::iconv_open(to.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    bool ok = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    if (ok) ok = ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

// --- The nesting work of the tree construction ------------------------------------------

[[nodiscard]] bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

// An upper bound, within a small factor, of the steps the tree construction spends on
// searching its stack of open elements and its list of formatting elements: every tag
// costs the depth of the elements still open before it. Elements that close themselves
// or their siblings (void elements, p, li, td ...) add no depth. Linear in the text.
[[nodiscard]] std::size_t TreeWork(std::string_view text) {
    static constexpr std::array<std::string_view, 40> kFlat{
        "area",  "base",     "br",     "col",   "embed",  "hr",    "img",   "input",  "link",  "meta",
        "param", "source",   "track",  "wbr",   "image",  "keygen", "basefont", "bgsound", "frame", "isindex",
        "p",     "li",       "dt",     "dd",    "option", "optgroup", "tr",  "td",     "th",    "thead",
        "tbody", "tfoot",    "rb",     "rt",    "rtc",    "rp",    "colgroup", "caption", "html",  "head"};
    static constexpr std::array<std::string_view, 14> kFormatting{"a",    "b",   "big",    "code",  "em", "font", "i",
                                                                  "nobr", "s",   "small",  "strike", "strong", "tt", "u"};
    static constexpr std::array<std::string_view, 7> kRawText{"script", "style", "textarea", "title", "xmp", "iframe",
                                                              "noembed"};
    std::unordered_map<std::string, std::size_t> open;
    std::size_t depth = 0;
    std::size_t formatting = 0;
    std::size_t foreign = 0;  // inside svg or math, where "/>" closes an element
    std::size_t work = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* found = std::memchr(text.data() + pos, '<', text.size() - pos);
        if (found == nullptr) break;
        pos = static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
        if (pos >= text.size()) break;
        if (text[pos] == '!') {
            const std::size_t end = text.compare(pos, 3, "!--") == 0 ? text.find("-->", pos + 3) : text.find('>', pos);
            pos = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        const bool closing = text[pos] == '/';
        std::size_t nameStart = closing ? pos + 1 : pos;
        if (nameStart >= text.size() || !((text[nameStart] | 0x20) >= 'a' && (text[nameStart] | 0x20) <= 'z')) continue;
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && IsNameChar(text[nameEnd])) ++nameEnd;
        const std::string name = AsciiLower(text.substr(nameStart, nameEnd - nameStart));
        // The tag's end, quotes respected.
        std::size_t end = nameEnd;
        char quote = 0;
        while (end < text.size() && (quote != 0 || text[end] != '>')) {
            if (quote != 0 && text[end] == quote) quote = 0;
            else if (quote == 0 && (text[end] == '"' || text[end] == '\'')) quote = text[end];
            ++end;
        }
        const bool selfClosing = end > nameEnd && text[end - 1] == '/';
        pos = end + 1;
        work += depth + formatting;
        if (work > kMaxHtmlTreeWork) return work;
        if (closing) {
            if (auto it = open.find(name); it != open.end() && it->second > 0) {
                --it->second;
                --depth;
                if (OneOf(name, kFormatting)) --formatting;
                if ((name == "svg" || name == "math") && foreign > 0) --foreign;
            }
            continue;
        }
        if (name == "plaintext") break;
        if (OneOf(name, kFlat) || (selfClosing && foreign > 0)) continue;
        if (foreign == 0 && OneOf(name, kRawText)) {
            // The text up to the end tag is text; nothing in it nests.
            std::size_t close = pos;
            for (;;) {
                close = text.find("</", close);
                if (close == std::string_view::npos || StartsWithNoCase(text.substr(close + 2), name)) break;
                close += 2;
            }
            pos = close == std::string_view::npos ? text.size() : close;
            continue;
        }
        ++open[name];
        ++depth;
        if (OneOf(name, kFormatting)) ++formatting;
        if (name == "svg" || name == "math") ++foreign;
    }
    return work;
}

// --- The reader ------------------------------------------------------------------------

// How the browser uses what an address names, which decides how a data: address that
// holds a document is read.
enum class TLoadContext {
    Picture,     // shown as a picture: an SVG document in it is read
    Document,    // shown as a document of its own (frames, objects): HTML and XML
    Style,       // a style sheet (link, @import): read as CSS, whatever its type says,
                 // since a page in quirks mode takes any type
    Navigation,  // a new page for the whole window (refresh): not read, removed whole
    Other,       // scripts, media, pings: nothing the browser reads for addresses
};

// The reference `value` names where it stands, when it names one a browser loads: none
// for a place in this document, script schemes (findings of their own), about:, mid:,
// and data: except a document the window navigates to (`navigation`).
[[nodiscard]] std::optional<THtmlReference> Referenced(std::string_view value, TImageRefKind kind,
                                                      bool navigation) {
    std::string url = StrippedUrl(value);
    if (url.empty() || url[0] == '#') return std::nullopt;
    THtmlReference ref;
    const std::string scheme = UrlScheme(url);
    ref.kind = kind;
    if (scheme == "cid") {
        ref.kind = TImageRefKind::ContentId;
    } else if (scheme == "data") {
        if (!navigation || !IsDataDocument(url)) return std::nullopt;
        ref.external = true;
    } else if (scheme == "about" || scheme == "javascript" || scheme == "jscript" || scheme == "mid" ||
               scheme == "blob" || OneOf(scheme, kScriptSchemes)) {
        return std::nullopt;
    } else {
        ref.external = true;
    }
    ref.written = url;
    ref.url = std::move(url);
    return ref;
}

// What a data: document is read as.
enum class TDocumentKind { Html, Xml, Css };

// One reading of the text: its places, each once, in the order of the text.
struct TTextReading {
    std::vector<TOccurrence> occurrences;
    std::map<std::size_t, TCssAttribute> cssAttributes;
};

// A reading of the text transcoded: for a charset whose bytes are not ASCII where markup
// is (UTF-16, ISO-2022-JP), read as UTF-8, with the way back to the bytes.
struct TTranscodedReading {
    std::string charset;  // as iconv names it
    bool byteOrderMark = false;
    TTranscoding transcoding;
    TTextReading reading;
};

// The whole reading: the views of the bytes as they stand, and of every transcoding
// that a declared charset asks for.
struct TFullReading {
    std::string charset;  // as the part declares it
    TDocumentKind kind = TDocumentKind::Html;
    int dataDepth = 0;
    THtmlFindings findings;
    TTextReading bytes;
    std::vector<TTranscodedReading> transcoded;
    // Read in one way only: no <noscript>, no <select>, no CDATA, no second charset. A
    // rewrite that only replaces values and tokens with inert text cannot change what
    // such a text makes of the rest.
    bool singleView = true;
};

// The documents of data: addresses met in one reading, by address and depth: the views
// of a text find the same addresses again, and each is read once. `bytes` counts what
// they hold, against kMaxDataDocumentBytes.
struct TDataDocuments {
    std::map<std::string, std::shared_ptr<const TDataDocument>> byAddress;
    std::size_t bytes = 0;
};

// The whole reading of a text of `kind` (below). `dataDepth`: how deep in data: documents
// it stands; `documents` is shared by the readings of one body.
[[nodiscard]] TFullReading ReadFully(std::string_view text, std::string_view charset, TDocumentKind kind,
                                     int dataDepth, const std::shared_ptr<TDataDocuments>& documents);

// A data: address and the document it holds, read.
struct TDataDocument {
    TDataUrl url;  // as the browser reads it: the body up to the '#'
    TDocumentKind kind = TDocumentKind::Html;
    TLoadContext context = TLoadContext::Document;
    int depth = 1;
    // Cannot be read safely: nested too deep, a body that does not decode, or beyond the
    // limits of its reader. Such a document is removed whole wherever pictures are
    // replaced.
    bool unreadable = false;
    std::shared_ptr<const TFullReading> reading;
    // The body with the '#' and what follows, as readers before the URL Standard read
    // it, when that differs.
    std::shared_ptr<const TFullReading> wholeReading;
};

// How a document of `mimeType` in an address used so is read; none when it holds nothing
// a browser loads from.
[[nodiscard]] std::optional<TDocumentKind> KindToRead(TLoadContext context, std::string_view mimeType) {
    const TDataDocumentType type = DataDocumentTypeOf(mimeType);
    switch (context) {
        case TLoadContext::Style:
            return TDocumentKind::Css;
        case TLoadContext::Picture:
            if (type == TDataDocumentType::Xml) return TDocumentKind::Xml;
            return std::nullopt;
        case TLoadContext::Document:
            if (type == TDataDocumentType::Html) return TDocumentKind::Html;
            if (type == TDataDocumentType::Xml) return TDocumentKind::Xml;
            return std::nullopt;
        case TLoadContext::Navigation:
        case TLoadContext::Other:
            break;
    }
    return std::nullopt;
}

// The document of the data: address `url` (stripped), used in `context`, `depth` data:
// documents deep; none when it holds no document a browser reads. `fallbackCharset` is
// the charset of the document the address stands in.
[[nodiscard]] std::shared_ptr<const TDataDocument> ReadDataDocument(const std::string& url, TLoadContext context,
                                                                   int depth, std::string_view fallbackCharset,
                                                                   const std::shared_ptr<TDataDocuments>& documents);

class TReader;
// Every view of a document (below).
void ReadAllViews(TReader& reader, std::string_view text);

[[nodiscard]] bool IsBlankedControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x01 && byte <= 0x08) || byte == 0x0B || (byte >= 0x0E && byte <= 0x1F);
}

struct TGumboOutput {
    GumboOptions options = kGumboDefaultOptions;
    GumboOutput* output = nullptr;
    explicit TGumboOutput(std::string_view text) {
        // Recorded errors copy the stack of open elements: memory quadratic in the
        // nesting. None are needed.
        options.max_errors = 0;
        output = gumbo_parse_with_options(&options, text.data(), text.size());
    }
    ~TGumboOutput() {
        if (output != nullptr) gumbo_destroy_output(&options, output);
    }
    TGumboOutput(const TGumboOutput&) = delete;
    TGumboOutput& operator=(const TGumboOutput&) = delete;
};

// An attribute as the rules below judge it, read by the HTML or the XML parser.
struct TAttributeView {
    std::string name;  // lower case; "xlink:href" is "href"
    std::string_view value;
    // Where it stands in the text, when a rewrite can change it there.
    bool placed = false;
    std::size_t begin = 0;       // from its name ...
    std::size_t end = 0;         // ... to the end of its value
    std::size_t valueBegin = 0;  // the value without its quotes
    std::size_t valueEnd = 0;
    char quote = 0;
};

// An element as the rules below judge it.
struct TElementView {
    std::string name;  // lower case
    bool html = false;
    bool svg = false;
    std::vector<TAttributeView> attributes;
    bool placed = false;  // its start tag stands in the text
    std::size_t tagBegin = 0;
    std::size_t tagEnd = 0;
    bool hasEndTag = false;
    std::size_t elementEnd = 0;  // past its end tag
    // A style element's CSS: its decoded text, and whether that is one run standing in
    // the text as it is (at cssBegin..cssEnd), so that an address can be replaced there.
    std::string css;
    bool cssPlain = false;
    std::size_t cssBegin = 0;
    std::size_t cssEnd = 0;

    [[nodiscard]] const TAttributeView* Attribute(std::string_view wanted) const {
        for (const TAttributeView& attribute : attributes)
            if (attribute.name == wanted) return &attribute;
        return nullptr;
    }
};

class TReader {
public:
    // `depth` and `container`: for a srcdoc document, how deep it stands and the
    // attribute it stands in. `dataDepth`: how deep in data: documents the text stands.
    TReader(bool leadBytes, std::string charset, int dataDepth, std::shared_ptr<TDataDocuments> documents,
            int depth = 0, const TSite* container = nullptr)
        : leadBytes_(leadBytes),
          charset_(std::move(charset)),
          dataDepth_(dataDepth),
          documents_(std::move(documents)),
          depth_(depth),
          container_(container) {}

    THtmlFindings findings;
    std::vector<TOccurrence> occurrences;
    // Keyed by where the value begins: the views find the same attribute again.
    std::map<std::size_t, TCssAttribute> cssAttributes;
    std::vector<std::string> declaredCharsets;
    bool severalViews = false;  // some view of the document was read besides the first

    // Reads one view of the document: `text` has the length of the document, and every
    // place found in it is a place in the document. `noscriptStarts` receives where the
    // content of each <noscript> of this reading begins.
    void ReadView(std::string_view text, std::vector<std::size_t>* noscriptStarts) {
        ReadDocument(text, noscriptStarts);
    }

    // The document read as XML: what an XML parser builds that the HTML reading of the
    // same text does not (elements inside title or textarea, entities, default
    // attributes, prefixes, style sheet instructions).
    void ReadXmlView(std::string_view text) {
        if (text.size() > kMaxHtmlReadBytes) {
            findings.unreadable = true;
            return;
        }
        const TXmlDocument xml = ReadXml(text);
        if (xml.unreadable) findings.unreadable = true;
        TDocument document = NewDocument(text);
        for (const TXmlInstruction& instruction : xml.instructions) {
            if (AsciiLower(instruction.target) != "xml-stylesheet") continue;
            const std::optional<TXmlPseudoAttribute> href = XmlPseudoAttribute(instruction.data, "href");
            if (!href) continue;
            TSite site;
            if (document.container != nullptr) {
                site = *document.container;
            } else if (instruction.placed && href->value.find('&') == std::string::npos) {
                site.type = TSiteType::AttributeValue;
                site.begin = instruction.dataBegin + href->valueBegin;
                site.end = site.begin + href->value.size();
                site.quote = href->quote;
                site.attributeBegin = instruction.begin;
                site.attributeEnd = instruction.end;
            }
            AddReference(document, href->value, TImageRefKind::Other, site, TLoadContext::Style, true);
        }
        for (const TXmlElement& element : xml.elements) VisitElement(XmlElementView(element), document, nullptr);
        ResolveAgainstBase(document);
    }

    // The document read as a style sheet.
    void ReadCssView(std::string_view text) {
        if (text.size() > kMaxHtmlReadBytes) {
            findings.unreadable = true;
            return;
        }
        const TDocument document = NewDocument(text);
        ReadRawCss(document, text, 0);
    }

private:
    struct TDocument {
        std::string_view text;
        int depth = 0;
        const TSite* container = nullptr;  // the srcdoc attribute this document stands in
        bool haveBase = false;
        std::string base;  // absolute, or empty
        std::size_t firstOccurrence = 0;
    };

    [[nodiscard]] TDocument NewDocument(std::string_view text) const {
        TDocument document;
        document.text = text;
        document.depth = depth_;
        document.container = container_;
        document.firstOccurrence = occurrences.size();
        return document;
    }

    void ReadDocument(std::string_view text, std::vector<std::size_t>* noscriptStarts) {
        if (text.size() > kMaxHtmlReadBytes || TreeWork(text) > kMaxHtmlTreeWork) {
            findings.unreadable = true;
            return;
        }
        // The parser writes U+FFFD for C0 controls, where browsers keep them and the URL
        // Standard strips them from the ends of an address ("\x01javascript:" runs). A
        // blank in their place reads the same in every place that matters, at the same
        // offsets.
        std::string cleaned;
        if (std::any_of(text.begin(), text.end(), IsBlankedControl)) {
            cleaned.assign(text);
            std::replace_if(cleaned.begin(), cleaned.end(), IsBlankedControl, ' ');
            text = cleaned;
        }
        TGumboOutput parsed(text);
        if (parsed.output == nullptr || parsed.output->document == nullptr) {
            findings.unreadable = true;
            return;
        }
        TDocument document = NewDocument(text);
        // Depth first, in the order of the document; no recursion, since documents nest
        // as deep as their senders like.
        std::vector<const GumboNode*> stack{parsed.output->document};
        while (!stack.empty()) {
            const GumboNode* node = stack.back();
            stack.pop_back();
            const GumboVector* children = nullptr;
            if (node->type == GUMBO_NODE_DOCUMENT) {
                children = &node->v.document.children;
            } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
                VisitElement(GumboElementView(node->v.element, document), document, noscriptStarts);
                children = &node->v.element.children;
            }
            if (children == nullptr) continue;
            for (unsigned i = children->length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
        }
        ResolveAgainstBase(document);
    }

    // A <base> anywhere sets the base of every address of the document.
    void ResolveAgainstBase(const TDocument& document) {
        for (std::size_t i = document.firstOccurrence; i < occurrences.size(); ++i) {
            THtmlReference& ref = occurrences[i].ref;
            if (!document.base.empty() && UrlScheme(ref.written).empty())
                ref.url = ResolveUrl(document.base, ref.written);
        }
    }

    [[nodiscard]] std::size_t Offset(const TDocument& document, const char* at) const {
        return static_cast<std::size_t>(at - document.text.data());
    }

    [[nodiscard]] TElementView GumboElementView(const GumboElement& element, const TDocument& document) const {
        TElementView view;
        view.name = ElementName(element);
        view.html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
        view.svg = element.tag_namespace == GUMBO_NAMESPACE_SVG;
        view.placed = element.original_tag.length > 0;
        if (view.placed) {
            view.tagBegin = Offset(document, element.original_tag.data);
            view.tagEnd = view.tagBegin + element.original_tag.length;
        }
        view.hasEndTag = view.placed && element.original_end_tag.length > 0;
        if (view.hasEndTag)
            view.elementEnd = Offset(document, element.original_end_tag.data) + element.original_end_tag.length;
        const GumboVector& attributes = element.attributes;
        for (unsigned i = 0; i < attributes.length; ++i) {
            const GumboAttribute& attribute = *static_cast<const GumboAttribute*>(attributes.data[i]);
            TAttributeView a;
            a.name = AttributeName(attribute.name);
            a.value = attribute.value;
            a.placed = attribute.original_name.length > 0;
            if (a.placed) {
                const GumboStringPiece value = attribute.original_value;
                a.begin = Offset(document, attribute.original_name.data);
                a.valueBegin = value.length > 0 ? Offset(document, value.data) : a.begin + attribute.original_name.length;
                a.valueEnd = a.valueBegin + value.length;
                a.end = a.valueEnd;
                if (value.length > 0 && (value.data[0] == '"' || value.data[0] == '\'')) {
                    a.quote = value.data[0];
                    a.valueBegin += 1;
                    if (value.length >= 2 && value.data[value.length - 1] == a.quote) a.valueEnd -= 1;
                }
            }
            view.attributes.push_back(std::move(a));
        }
        if (view.name == "style") ReadStyleChildren(element, document, view);
        return view;
    }

    // The CSS of a style element. In HTML its text is the raw text of the document; in
    // SVG and MathML it is markup, and readable in place only as a plain run of text or
    // one CDATA section.
    void ReadStyleChildren(const GumboElement& element, const TDocument& document, TElementView& view) const {
        const GumboVector& children = element.children;
        view.cssPlain = children.length > 0;
        for (unsigned i = 0; i < children.length; ++i) {
            const GumboNode* child = static_cast<const GumboNode*>(children.data[i]);
            if (child->type != GUMBO_NODE_TEXT && child->type != GUMBO_NODE_WHITESPACE &&
                child->type != GUMBO_NODE_CDATA) {
                view.cssPlain = false;
                continue;
            }
            const GumboText& text = child->v.text;
            view.css += text.text;
            std::size_t at = Offset(document, text.original_text.data);
            std::size_t length = text.original_text.length;
            const std::string_view original(text.original_text.data, text.original_text.length);
            if (child->type == GUMBO_NODE_CDATA && original.starts_with("<![CDATA[")) {
                // The section's content is the text; its markers are not.
                at += 9;
                length -= std::min<std::size_t>(length, 9 + (original.ends_with("]]>") ? 3 : 0));
            } else if (child->type == GUMBO_NODE_TEXT && std::string_view(text.text) != original) {
                view.cssPlain = false;
            }
            if (i == 0) view.cssBegin = at;
            else if (at != view.cssEnd || child->type == GUMBO_NODE_CDATA) view.cssPlain = false;
            view.cssEnd = at + length;
            if (child->type == GUMBO_NODE_CDATA && i > 0) view.cssPlain = false;
        }
    }

    [[nodiscard]] static TElementView XmlElementView(const TXmlElement& element) {
        TElementView view;
        view.name = AsciiLower(element.localName);
        view.html = element.namespaceUri == kXhtmlNamespace;
        view.svg = element.namespaceUri == kSvgNamespace;
        view.placed = element.placed;
        view.tagBegin = element.tagBegin;
        view.tagEnd = element.tagEnd;
        for (const TXmlAttribute& attribute : element.attributes) {
            TAttributeView a;
            a.name = attribute.namespaceUri == kXlinkNamespace ? AsciiLower(attribute.localName)
                                                                : AttributeName(attribute.qualifiedName);
            a.value = attribute.value;
            a.placed = attribute.placed;
            a.begin = attribute.nameBegin;
            a.valueBegin = attribute.valueBegin;
            a.valueEnd = attribute.valueEnd;
            a.end = attribute.valueEnd + (attribute.quote != 0 ? 1 : 0);
            a.quote = attribute.quote;
            view.attributes.push_back(std::move(a));
        }
        if (view.name == "style") {
            view.css = element.text;
            view.cssPlain = element.textPlaced;
            view.cssBegin = element.textBegin;
            view.cssEnd = element.textEnd;
        }
        return view;
    }

    // The site of an attribute's value: its text without the quotes.
    [[nodiscard]] static TSite ValueSite(const TDocument& document, const TAttributeView& attribute) {
        if (document.container != nullptr) return *document.container;
        TSite site;
        if (!attribute.placed) return site;  // made by the parser: nothing to change in place
        site.type = TSiteType::AttributeValue;
        site.begin = attribute.valueBegin;
        site.end = attribute.valueEnd;
        site.quote = attribute.quote;
        site.attributeBegin = attribute.begin;
        site.attributeEnd = attribute.end;
        return site;
    }

    // The site that removes an attribute: from its name to the end of its value.
    [[nodiscard]] static TSite AttributeRemoval(const TDocument& document, const TAttributeView& attribute,
                                                THtmlRemoval removal) {
        if (document.container != nullptr) return *document.container;
        TSite site;
        if (!attribute.placed) return site;
        site.type = TSiteType::Removal;
        site.removal = removal;
        site.begin = attribute.begin;
        site.end = attribute.end;
        site.removalText = " ";
        return site;
    }

    // The site that removes an element's start tag (a void element), or the element
    // through its end tag.
    [[nodiscard]] static std::optional<TSite> ElementRemoval(const TDocument& document, const TElementView& element,
                                                             THtmlRemoval removal, bool withContent) {
        if (document.container != nullptr) return *document.container;
        if (!element.placed || (withContent && !element.hasEndTag)) return std::nullopt;
        TSite site;
        site.type = TSiteType::Removal;
        site.removal = removal;
        site.begin = element.tagBegin;
        site.end = withContent ? element.elementEnd : element.tagEnd;
        return site;
    }

    void CheckScriptAddress(std::string_view value, bool pictureContext) {
        const std::string url = StrippedUrl(value);
        const std::string scheme = UrlScheme(url);
        if (scheme.empty()) return;
        if (scheme == "javascript" || scheme == "jscript") {
            findings.javaScriptUrl = true;
        } else if (OneOf(scheme, kScriptSchemes)) {
            findings.otherScriptUrl = true;
        } else if (scheme == "data" && !pictureContext && IsDataDocument(url)) {
            findings.otherScriptUrl = true;
        }
    }

    // Adds the reference `value` names, when it names one a browser loads; a data:
    // address that holds a document is read.
    void AddReference(const TDocument& document, std::string_view value, TImageRefKind kind, const TSite& site,
                      TLoadContext context, bool replaceable) {
        if (context != TLoadContext::Navigation) {
            std::string url = StrippedUrl(value);
            if (UrlScheme(url) == "data") {
                AddDataDocument(std::move(url), kind, site, context);
                return;
            }
        }
        std::optional<THtmlReference> ref = Referenced(value, kind, context == TLoadContext::Navigation);
        if (!ref) return;
        ref->replaceable = replaceable && document.container == nullptr && site.type != TSiteType::Removal &&
                           site.type != TSiteType::None;
        occurrences.push_back({std::move(*ref), site, nullptr});
    }

    // What a data: document finds counts as found here, but that it cannot be read,
    // which removes the address instead.
    void AddDataDocument(std::string url, TImageRefKind kind, const TSite& site, TLoadContext context) {
        std::shared_ptr<const TDataDocument> inner =
            ReadDataDocument(url, context, dataDepth_ + 1, charset_, documents_);
        if (!inner) return;
        if (inner->reading) {
            THtmlFindings found = inner->reading->findings;
            if (inner->wholeReading) found |= inner->wholeReading->findings;
            found.unreadable = false;
            findings |= found;
        }
        const bool holds = inner->unreadable || !inner->reading->bytes.occurrences.empty() ||
                           !inner->reading->transcoded.empty() || inner->wholeReading != nullptr;
        if (!holds) return;
        THtmlReference ref;
        ref.kind = kind;
        ref.external = inner->unreadable;
        ref.replaceable = false;
        ref.written = url;
        ref.url = std::move(url);
        occurrences.push_back({std::move(ref), site, std::move(inner)});
    }

    void AddList(const TDocument& document, const std::vector<std::string_view>& urls, TImageRefKind kind,
                 const TSite& container, TLoadContext context) {
        for (std::string_view url : urls) AddReference(document, url, kind, container, context, false);
    }

    // CSS in an attribute value (style, an SVG presentation attribute).
    void ReadAttributeCss(const TDocument& document, const TAttributeView& attribute) {
        const std::string_view decoded = attribute.value;
        if (!MayHoldCssReferences(decoded)) return;
        std::vector<TCssReference> refs = FindCssReferences(decoded, false);
        if (leadBytes_) {
            std::vector<TCssReference> more = FindCssReferences(decoded, true);
            refs.insert(refs.end(), more.begin(), more.end());
        }
        if (refs.empty()) return;
        const TSite value = ValueSite(document, attribute);
        if (value.type == TSiteType::AttributeValue)
            cssAttributes.try_emplace(value.begin, TCssAttribute{value.begin, value.end, value.quote, std::string(decoded)});
        for (const TCssReference& css : refs) {
            TSite site = value;
            if (value.type == TSiteType::AttributeValue) {
                site.type = TSiteType::AttributeCss;
                site.cssBegin = css.begin;
                site.cssEnd = css.end;
                site.form = css.form;
                site.removal = THtmlRemoval::StyleImport;
            }
            AddReference(document, css.url, TImageRefKind::CssUrl, site,
                         css.form == TCssRefForm::ImportRule ? TLoadContext::Style : TLoadContext::Picture,
                         css.form != TCssRefForm::ImportRule);
        }
    }

    // CSS that stands in the text at `offset` as it is: every address has its token.
    void ReadRawCss(const TDocument& document, std::string_view css, std::size_t offset) {
        std::vector<TCssReference> refs = FindCssReferences(css, false);
        if (leadBytes_) {
            std::vector<TCssReference> more = FindCssReferences(css, true);
            refs.insert(refs.end(), more.begin(), more.end());
        }
        for (const TCssReference& ref : refs) {
            TSite site;
            if (document.container != nullptr) {
                site = *document.container;
            } else {
                site.type = TSiteType::RawCss;
                site.begin = offset + ref.begin;
                site.end = offset + ref.end;
                site.form = ref.form;
                site.removal = THtmlRemoval::StyleImport;
                site.addressBegin = offset + ref.addressBegin;
                site.addressEnd = offset + ref.addressEnd;
                site.addressForm = ref.addressForm;
            }
            AddReference(document, ref.url, TImageRefKind::CssUrl, site,
                         ref.form == TCssRefForm::ImportRule ? TLoadContext::Style : TLoadContext::Picture,
                         ref.form != TCssRefForm::ImportRule);
        }
    }

    // The CSS of a style element: in place when it stands in the text as a plain run,
    // else only as a whole, removed with its element.
    void ReadStyleElement(const TDocument& document, const TElementView& element) {
        if (!MayHoldCssReferences(element.css)) return;
        if (element.cssPlain && document.container == nullptr) {
            ReadRawCss(document, document.text.substr(element.cssBegin, element.cssEnd - element.cssBegin),
                       element.cssBegin);
            return;
        }
        const std::vector<TCssReference> refs = FindCssReferences(element.css, leadBytes_);
        if (refs.empty()) return;
        const std::optional<TSite> removal = ElementRemoval(document, element, THtmlRemoval::StyleElement, true);
        TSite site;
        if (removal) site = *removal;  // else it cannot be removed in place: rewriting fails
        for (const TCssReference& ref : refs)
            AddReference(document, ref.url, TImageRefKind::CssUrl, site,
                         ref.form == TCssRefForm::ImportRule ? TLoadContext::Style : TLoadContext::Picture, false);
    }

    // A srcdoc value is a document of its own, shown in the frame.
    void ReadFrameDocument(const TDocument& document, const TAttributeView& attribute) {
        if (document.depth >= kMaxHtmlFrameDepth) {
            findings.unreadable = true;
            return;
        }
        const TSite container = AttributeRemoval(document, attribute, THtmlRemoval::FrameDocument);
        const std::string inner(attribute.value);
        TReader nested(leadBytes_, charset_, dataDepth_, documents_, document.depth + 1, &container);
        ReadAllViews(nested, inner);
        findings |= nested.findings;
        for (TOccurrence& occurrence : nested.occurrences) {
            occurrence.ref.replaceable = false;
            occurrences.push_back(std::move(occurrence));
        }
    }

    void ReadMeta(const TDocument& document, const TElementView& element) {
        const TAttributeView* equiv = element.Attribute("http-equiv");
        const TAttributeView* content = element.Attribute("content");
        if (const TAttributeView* charset = element.Attribute("charset")) declaredCharsets.emplace_back(charset->value);
        if (equiv == nullptr) return;
        const std::string kind = AsciiLower(TrimmedView(equiv->value));
        if (kind.starts_with("content-script-type")) findings.contentScriptType = true;
        if (kind == "content-type" && content != nullptr) {
            const std::string lower = AsciiLower(content->value);
            if (const std::size_t at = lower.find("charset="); at != std::string::npos) {
                std::string_view label = content->value.substr(at + 8);
                label = label.substr(0, label.find_first_of(";\"' "));
                declaredCharsets.emplace_back(label);
            }
        }
        if (!kind.starts_with("refresh")) return;
        findings.metaRefresh = true;
        if (content == nullptr) return;
        // The address after the delay: "5; url='...'", "0,URL=...", "0 ...".
        std::string_view rest = content->value;
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r' || rest[i] == '\f')) ++i;
        while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) ++i;
        rest.remove_prefix(i);
        rest = TrimmedView(rest);
        if (!rest.empty() && (rest[0] == ';' || rest[0] == ',')) rest = TrimmedView(rest.substr(1));
        if (StartsWithNoCase(rest, "url")) {
            std::string_view after = TrimmedView(rest.substr(3));
            if (!after.empty() && after[0] == '=') rest = TrimmedView(after.substr(1));
        }
        if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
            const char quote = rest[0];
            rest.remove_prefix(1);
            rest = rest.substr(0, rest.find(quote));
        }
        if (rest.empty()) return;
        CheckScriptAddress(rest, false);
        if (const std::optional<TSite> site = ElementRemoval(document, element, THtmlRemoval::Refresh, false))
            AddReference(document, rest, TImageRefKind::Other, *site, TLoadContext::Navigation, false);
    }

    // The languages that older browsers ran besides JavaScript, named as a script's
    // language ("VBScript", "vbs", "PerlScript", "WMLScript").
    void NoteScriptLanguage(std::string_view language) {
        if (StartsWithNoCase(language, "vbs")) findings.vbScriptLanguage = true;
        if (StartsWithNoCase(language, "perlscript")) findings.perlScriptLanguage = true;
        if (StartsWithNoCase(language, "wmlscript")) findings.wmlScriptLanguage = true;
    }

    void VisitElement(const TElementView& element, TDocument& document, std::vector<std::size_t>* noscriptStarts) {
        const std::string_view name = element.name;
        const bool html = element.html;
        const bool svg = element.svg;

        if (name == "script") {
            findings.scriptElement = true;
            if (const TAttributeView* language = element.Attribute("language")) {
                const std::string_view value = TrimmedView(language->value);
                if (StartsWithNoCase(value, "javascript") || StartsWithNoCase(value, "jscript"))
                    findings.javaScriptLanguage = true;
                NoteScriptLanguage(value);
            }
            if (const TAttributeView* type = element.Attribute("type")) NoteScriptLanguage(ScriptTypeLanguage(type->value));
        }
        if (name == "link") findings.link = true;
        if (OneOf(name, kFrameElements)) findings.frame = true;
        if (OneOf(name, kObjectElements)) findings.object = true;
        if (name == "meta") ReadMeta(document, element);
        if (name == "style") ReadStyleElement(document, element);
        if (name == "noscript" && html && noscriptStarts != nullptr && element.placed)
            noscriptStarts->push_back(element.tagEnd);
        if (name == "base" && html && !document.haveBase) {
            if (const TAttributeView* href = element.Attribute("href")) {
                document.haveBase = true;
                const std::string base = StrippedUrl(href->value);
                if (!UrlScheme(base).empty()) document.base = base;
            }
        }

        // An SVG animation that sets an address or an event handler.
        bool animatesAddress = false;
        if (const TAttributeView* target = svg ? element.Attribute("attributename") : nullptr) {
            std::string targetName = AsciiLower(TrimmedView(target->value));
            if (targetName.starts_with("xlink:")) targetName.erase(0, 6);
            if (targetName.size() > 2 && targetName.starts_with("on")) findings.eventAttribute = true;
            animatesAddress = targetName == "href";
        }

        const bool documentElement = OneOf(name, kDocumentElements);
        const bool pictureElement = name == "img" || name == "input" || name == "image";
        for (const TAttributeView& attribute : element.attributes) {
            const std::string_view attr = attribute.name;
            const std::string_view value = attribute.value;
            if (attr.size() > 2 && attr.starts_with("on")) {
                findings.eventAttribute = true;
                continue;
            }
            if (attr == "style") {
                ReadAttributeCss(document, attribute);
                continue;
            }
            if (attr == "srcdoc") {
                ReadFrameDocument(document, attribute);
                continue;
            }
            const bool pictureAttribute = attr == "src" || attr == "lowsrc" || attr == "dynsrc" ||
                                          attr == "poster" || attr == "background" ||
                                          (attr == "href" && svg && (name == "image" || name == "feimage"));
            if (OneOf(attr, kAddressAttributes)) CheckScriptAddress(value, pictureAttribute && !documentElement);

            if (attr == "src") {
                const TImageRefKind kind = name == "img"     ? TImageRefKind::ImgSrc
                                           : name == "input" ? TImageRefKind::InputImage
                                                             : TImageRefKind::Other;
                const TLoadContext context = documentElement  ? TLoadContext::Document
                                             : pictureElement ? TLoadContext::Picture
                                                              : TLoadContext::Other;
                AddReference(document, value, kind, ValueSite(document, attribute), context, true);
            } else if (attr == "lowsrc" || attr == "dynsrc") {
                AddReference(document, value, TImageRefKind::ImgSrc, ValueSite(document, attribute),
                             TLoadContext::Picture, true);
            } else if (attr == "poster") {
                AddReference(document, value, TImageRefKind::Other, ValueSite(document, attribute),
                             TLoadContext::Picture, true);
            } else if (attr == "background") {
                AddReference(document, value, TImageRefKind::Background, ValueSite(document, attribute),
                             TLoadContext::Picture, true);
            } else if (attr == "data" && name == "object") {
                AddReference(document, value, TImageRefKind::Other, ValueSite(document, attribute),
                             TLoadContext::Document, true);
            } else if ((attr == "codebase" && (name == "object" || name == "applet" || name == "embed")) ||
                       (attr == "code" && name == "applet") || (attr == "manifest" && name == "html")) {
                AddReference(document, value, TImageRefKind::Other, ValueSite(document, attribute),
                             TLoadContext::Other, true);
            } else if (attr == "archive" && (name == "applet" || name == "object")) {
                AddList(document, SplitList(value, " \t\n\r\f,"), TImageRefKind::Other,
                        AttributeRemoval(document, attribute, THtmlRemoval::AddressList), TLoadContext::Other);
            } else if (attr == "href" && (name == "link" || (svg && name != "a"))) {
                const bool picture = name == "image" || name == "feimage";
                const TLoadContext context = name == "link"     ? TLoadContext::Style
                                             : name == "script" ? TLoadContext::Other
                                                                : TLoadContext::Picture;
                AddReference(document, value, picture ? TImageRefKind::ImgSrc : TImageRefKind::Other,
                             ValueSite(document, attribute), context, true);
            } else if (attr == "srcset" || attr == "imagesrcset") {
                AddList(document, SrcsetUrls(value), TImageRefKind::ImgSrc,
                        AttributeRemoval(document, attribute, THtmlRemoval::PictureList), TLoadContext::Picture);
            } else if (attr == "ping") {
                AddList(document, SplitList(value, " \t\n\r\f"), TImageRefKind::Other,
                        AttributeRemoval(document, attribute, THtmlRemoval::Ping), TLoadContext::Other);
            } else if (animatesAddress && (attr == "to" || attr == "from" || attr == "by" || attr == "values")) {
                const std::vector<std::string_view> urls =
                    attr == "values" ? SplitList(value, ";") : std::vector<std::string_view>{value};
                for (std::string_view url : urls) CheckScriptAddress(url, false);
                AddList(document, urls, TImageRefKind::Other,
                        AttributeRemoval(document, attribute, THtmlRemoval::AddressList), TLoadContext::Picture);
            } else if (!html && value.find_first_of("(\\") != std::string_view::npos) {
                // SVG and MathML presentation attributes are CSS values: fill="url(...)".
                ReadAttributeCss(document, attribute);
            }
        }
    }

    [[nodiscard]] static std::vector<std::string_view> SplitList(std::string_view value, std::string_view separators) {
        std::vector<std::string_view> items;
        std::size_t start = 0;
        while (start < value.size()) {
            const std::size_t end = value.find_first_of(separators, start);
            const std::size_t stop = end == std::string_view::npos ? value.size() : end;
            if (stop > start) items.push_back(value.substr(start, stop - start));
            start = stop + 1;
        }
        return items;
    }

    // The addresses of a srcset list: each candidate's address runs to the next blank;
    // its descriptors run to the next comma outside parentheses.
    [[nodiscard]] static std::vector<std::string_view> SrcsetUrls(std::string_view value) {
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
        std::vector<std::string_view> urls;
        std::size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && (blank(value[i]) || value[i] == ',')) ++i;
            if (i >= value.size()) break;
            const std::size_t start = i;
            while (i < value.size() && !blank(value[i])) ++i;
            std::string_view url = value.substr(start, i - start);
            const bool endsCandidate = url.ends_with(',');
            while (url.ends_with(',')) url.remove_suffix(1);
            if (!url.empty()) urls.push_back(url);
            if (endsCandidate) continue;
            int parens = 0;
            while (i < value.size() && (parens > 0 || value[i] != ',')) {
                if (value[i] == '(') ++parens;
                else if (value[i] == ')' && parens > 0) --parens;
                ++i;
            }
        }
        return urls;
    }

    bool leadBytes_;
    std::string charset_;
    int dataDepth_;
    std::shared_ptr<TDataDocuments> documents_;
    int depth_;
    const TSite* container_;
};

// --- Views -----------------------------------------------------------------------------

[[nodiscard]] bool ContainsNoCase(std::string_view text, std::string_view word) {
    const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                                [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
    return it != text.end();
}

// <select> as a current browser parses it: its content is markup like any other, where
// the parsers written before 2025 drop most tags in it. Same length, same places.
[[nodiscard]] std::string WithSelectAsOrdinary(std::string_view text) {
    std::string view(text);
    for (std::size_t pos = 0; (pos = view.find('<', pos)) != std::string::npos; ++pos) {
        std::size_t name = pos + 1;
        if (name < view.size() && view[name] == '/') ++name;
        if (StartsWithNoCase(std::string_view(view).substr(name), "select")) {
            const std::size_t after = name + 6;
            if (after >= view.size() || !IsNameChar(view[after])) view[name] = 'x';
        }
    }
    return view;
}

// CDATA sections as the browser's preload scanner reads them: it looks ahead for what to
// fetch early without building the tree, and takes "<![CDATA[" for a bogus comment that
// ends at the next '>', in SVG and MathML too, so that the tags inside the section are
// tags to it and their addresses are fetched, where the tree builder makes the section
// text. Same length, same places.
[[nodiscard]] std::string WithCdataAsComment(std::string_view text) {
    std::string view(text);
    for (std::size_t pos = 0; (pos = view.find("<![CDATA[", pos)) != std::string::npos; pos += 9) view[pos + 2] = '?';
    return view;
}

// Reads one view with scripting on: the content of every <noscript> is text up to the
// next "</noscript", so it is blanked out (same length) and the view read again until no
// <noscript> is left whose content was not blanked.
void ReadWithScripting(TReader& reader, std::string view, const std::vector<std::size_t>& firstStarts) {
    std::set<std::size_t> blanked;
    std::vector<std::size_t> starts = firstStarts;
    for (int round = 0;; ++round) {
        bool more = false;
        for (std::size_t start : starts) {
            if (!blanked.insert(start).second) continue;
            more = true;
            std::size_t close = start;
            for (;;) {
                close = view.find("</", close);
                if (close == std::string::npos) break;
                const std::size_t after = close + 2 + 8;
                if (StartsWithNoCase(std::string_view(view).substr(close + 2), "noscript") &&
                    (after >= view.size() || view[after] == '>' || view[after] == '/' || view[after] == ' ' ||
                     view[after] == '\t' || view[after] == '\n' || view[after] == '\r' || view[after] == '\f'))
                    break;
                close += 2;
            }
            const std::size_t end = close == std::string::npos ? view.size() : close;
            std::fill(view.begin() + static_cast<std::ptrdiff_t>(std::min(start, end)),
                      view.begin() + static_cast<std::ptrdiff_t>(end), ' ');
        }
        if (!more) return;
        if (round >= kMaxNoscriptRounds) {
            reader.findings.unreadable = true;
            return;
        }
        starts.clear();
        reader.ReadView(view, &starts);
    }
}

// One view as it stands and with scripting on.
void ReadViewWithScripting(TReader& reader, const std::string& view) {
    std::vector<std::size_t> starts;
    reader.ReadView(view, &starts);
    if (!starts.empty()) ReadWithScripting(reader, view, starts);
}

// Every view of the text: as it stands, with scripting on, with <select> as current
// browsers read it, and as the preload scanner reads CDATA sections.
void ReadAllViews(TReader& reader, std::string_view text) {
    std::vector<std::size_t> noscriptStarts;
    reader.ReadView(text, &noscriptStarts);
    const bool select = ContainsNoCase(text, "<select");
    const bool cdata = text.find("<![CDATA[") != std::string_view::npos;
    if (select || cdata || !noscriptStarts.empty()) reader.severalViews = true;
    if (!noscriptStarts.empty()) ReadWithScripting(reader, std::string(text), noscriptStarts);
    if (select) ReadViewWithScripting(reader, WithSelectAsOrdinary(text));
    // The preload scanner knows nothing of <select> either.
    if (cdata) ReadViewWithScripting(reader, WithCdataAsComment(select ? WithSelectAsOrdinary(text) : std::string(text)));
}

[[nodiscard]] TTextReading Collected(TReader& reader) {
    TTextReading reading;
    reading.cssAttributes = std::move(reader.cssAttributes);
    // Views find the same places again; each place once, in the order of the text.
    std::stable_sort(reader.occurrences.begin(), reader.occurrences.end(),
                     [](const TOccurrence& a, const TOccurrence& b) {
                         if (a.site.begin != b.site.begin) return a.site.begin < b.site.begin;
                         return a.site.cssBegin < b.site.cssBegin;
                     });
    std::set<std::tuple<int, std::size_t, std::size_t, std::size_t, std::size_t, std::string>> seen;
    for (TOccurrence& occurrence : reader.occurrences) {
        const TSite& site = occurrence.site;
        if (seen.emplace(static_cast<int>(site.type), site.begin, site.end, site.cssBegin, site.cssEnd,
                         occurrence.ref.url)
                .second)
            reading.occurrences.push_back(std::move(occurrence));
    }
    return reading;
}

// A style sheet: one view, in the bytes as they stand. One in a charset that is not
// ASCII where CSS is cannot be read so.
[[nodiscard]] TFullReading ReadCssFully(std::string_view text, std::string_view charset, int dataDepth,
                                        const std::shared_ptr<TDataDocuments>& documents) {
    TFullReading full;
    full.charset = std::string(charset);
    full.kind = TDocumentKind::Css;
    full.dataDepth = dataDepth;
    if (CharsetOf(charset).kind == TCharsetKind::Transcoded || text.starts_with("\xFE\xFF") ||
        text.starts_with("\xFF\xFE")) {
        full.findings.unreadable = true;
        return full;
    }
    TReader reader(CharsetOf(charset).kind == TCharsetKind::LeadBytes, std::string(charset), dataDepth, documents);
    reader.ReadCssView(text);
    full.findings = reader.findings;
    full.bytes = Collected(reader);
    return full;
}

TFullReading ReadFully(std::string_view text, std::string_view charset, TDocumentKind kind, int dataDepth,
                       const std::shared_ptr<TDataDocuments>& documents) {
    if (kind == TDocumentKind::Css) return ReadCssFully(text, charset, dataDepth, documents);
    std::vector<std::string> labels;
    if (!charset.empty()) labels.emplace_back(charset);
    // A byte order mark decides the charset for browsers, whatever is declared.
    const bool bomUtf8 = text.starts_with("\xEF\xBB\xBF");
    if (text.starts_with("\xFE\xFF")) labels.emplace_back("utf-16be");
    if (text.starts_with("\xFF\xFE")) labels.emplace_back("utf-16le");
    bool leadBytes = false;
    for (const std::string& label : labels)
        if (!bomUtf8 && CharsetOf(label).kind == TCharsetKind::LeadBytes) leadBytes = true;

    const auto readBytes = [&](TReader& reader) {
        ReadAllViews(reader, text);
        if (kind == TDocumentKind::Xml) {
            reader.severalViews = true;
            reader.ReadXmlView(text);
        }
    };
    TReader reader(leadBytes, std::string(charset), dataDepth, documents);
    readBytes(reader);
    // A charset declared inside the document counts where the part declares none.
    for (const std::string& declared : reader.declaredCharsets) {
        if (CharsetOf(declared).kind == TCharsetKind::LeadBytes && !leadBytes && !bomUtf8) {
            TReader again(true, std::string(charset), dataDepth, documents);
            readBytes(again);
            reader = std::move(again);
            leadBytes = true;
            break;
        }
    }
    for (const std::string& declared : reader.declaredCharsets) labels.push_back(declared);

    TFullReading full;
    full.charset = std::string(charset);
    full.kind = kind;
    full.dataDepth = dataDepth;
    full.findings = reader.findings;
    full.singleView = !reader.severalViews && !leadBytes;
    full.bytes = Collected(reader);

    std::set<std::string> done;
    for (const std::string& label : labels) {
        if (bomUtf8) break;
        const TCharset charsetKind = CharsetOf(label);
        if (charsetKind.kind != TCharsetKind::Transcoded || !done.insert(charsetKind.iconvName).second) continue;
        TTranscodedReading transcoded;
        transcoded.charset = charsetKind.iconvName;
        std::string_view body = text;
        if (charsetKind.iconvName.starts_with("UTF-16") && (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE"))) {
            transcoded.byteOrderMark = true;
            transcoded.charset = body.starts_with("\xFE\xFF") ? "UTF-16BE" : "UTF-16LE";
            body.remove_prefix(2);
        }
        std::optional<TTranscoding> utf8 = TranscodedWithOffsets(body, transcoded.charset);
        if (!utf8) {
            full.findings.unreadable = true;
            continue;
        }
        if (transcoded.byteOrderMark)
            for (std::size_t& offset : utf8->offsets) offset += 2;
        transcoded.transcoding = std::move(*utf8);
        TReader other(false, "utf-8", dataDepth, documents);
        ReadAllViews(other, transcoded.transcoding.utf8);
        full.findings |= other.findings;
        transcoded.reading = Collected(other);
        full.transcoded.push_back(std::move(transcoded));
        full.singleView = false;
    }
    return full;
}

std::shared_ptr<const TDataDocument> ReadDataDocument(const std::string& url, TLoadContext context, int depth,
                                                      std::string_view fallbackCharset,
                                                      const std::shared_ptr<TDataDocuments>& documents) {
    std::optional<TDataUrl> parsed = ParseDataUrl(url);
    if (!parsed) return nullptr;
    const std::optional<TDocumentKind> kind = KindToRead(context, parsed->mimeType);
    if (!kind) return nullptr;
    const std::string key = std::to_string(depth) + " " + std::to_string(static_cast<int>(*kind)) + " " +
                            std::string(fallbackCharset) + " " + url;
    if (const auto known = documents->byAddress.find(key); known != documents->byAddress.end()) return known->second;

    auto document = std::make_shared<TDataDocument>();
    document->kind = *kind;
    document->context = context;
    document->depth = depth;
    const std::string charset = parsed->charset.empty() || parsed->charset == "us-ascii"
                                    ? std::string(fallbackCharset)
                                    : parsed->charset;
    documents->bytes += parsed->body.size();
    if (depth > kMaxDataDocumentDepth || !parsed->decoded || documents->bytes > kMaxDataDocumentBytes) {
        document->unreadable = true;
    } else {
        document->reading = std::make_shared<TFullReading>(ReadFully(parsed->body, charset, *kind, depth, documents));
        if (!parsed->fragment.empty() && !parsed->base64) {
            const std::optional<TDataUrl> whole = ParseDataUrl(url, true);
            if (whole && whole->body != parsed->body) {
                auto wholeReading = std::make_shared<TFullReading>(ReadFully(whole->body, charset, *kind, depth, documents));
                if (!wholeReading->bytes.occurrences.empty() || !wholeReading->transcoded.empty() ||
                    wholeReading->findings.unreadable || document->reading->findings.Adds(wholeReading->findings))
                    document->wholeReading = std::move(wholeReading);
            }
        }
        document->unreadable = document->reading->findings.unreadable ||
                               (document->wholeReading && document->wholeReading->findings.unreadable);
    }
    document->url = std::move(*parsed);
    documents->byAddress.emplace(key, document);
    return document;
}

// --- Writing links into their places ------------------------------------------------------

// An '&' followed by letters or digits and '=' is never read as a character reference
// in an HTML attribute value; any other is written as "&amp;". In XML every '&' and '<'
// must be a reference, or the document ends in an error there.
void AppendAttributeText(std::string& out, std::string_view text, char quote, bool xml = false) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (xml && c == '<') {
            out += "&lt;";
        } else if (c == '&') {
            std::size_t j = i + 1;
            while (j < text.size() && IsNameChar(text[j]) && text[j] != ':' && text[j] != '-' && text[j] != '_') ++j;
            if (!xml && j > i + 1 && j < text.size() && text[j] == '=') out.push_back('&');
            else out += "&amp;";
        } else if (c == '"' && quote != '\'') {
            out += "&quot;";
        } else if (c == '\'' && quote == '\'') {
            out += "&#39;";
        } else if (quote == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '<' ||
                                  c == '>' || c == '`' || c == '\'')) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out.push_back('%');
            out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
            out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
        } else {
            out.push_back(c);
        }
    }
}

struct TEdit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    bool removal = false;
    bool content = false;  // removes an element with its content, or writes a document
                           // anew: the text after it may read otherwise
};

}  // namespace html_detail

using namespace html_detail;

THtmlFindings& THtmlFindings::operator|=(const THtmlFindings& other) {
    scriptElement |= other.scriptElement;
    javaScriptLanguage |= other.javaScriptLanguage;
    vbScriptLanguage |= other.vbScriptLanguage;
    perlScriptLanguage |= other.perlScriptLanguage;
    wmlScriptLanguage |= other.wmlScriptLanguage;
    javaScriptUrl |= other.javaScriptUrl;
    otherScriptUrl |= other.otherScriptUrl;
    eventAttribute |= other.eventAttribute;
    metaRefresh |= other.metaRefresh;
    contentScriptType |= other.contentScriptType;
    link |= other.link;
    frame |= other.frame;
    object |= other.object;
    unreadable |= other.unreadable;
    return *this;
}

bool THtmlFindings::Adds(const THtmlFindings& other) const {
    THtmlFindings joined = *this;
    joined |= other;
    return !(joined == *this);
}

namespace {

void ListReferences(const TFullReading& reading, std::vector<THtmlReference>& out);

// A data: document's references where it stands; the address itself when the document
// cannot be read.
void ListOccurrences(const TTextReading& reading, std::vector<THtmlReference>& out) {
    for (const TOccurrence& occurrence : reading.occurrences) {
        if (occurrence.inner == nullptr || occurrence.inner->unreadable) {
            out.push_back(occurrence.ref);
            continue;
        }
        ListReferences(*occurrence.inner->reading, out);
        if (occurrence.inner->wholeReading) ListReferences(*occurrence.inner->wholeReading, out);
    }
}

void ListReferences(const TFullReading& reading, std::vector<THtmlReference>& out) {
    ListOccurrences(reading.bytes, out);
    for (const TTranscodedReading& transcoded : reading.transcoded) ListOccurrences(transcoded.reading, out);
}

}  // namespace

THtmlReading::THtmlReading(std::string_view text, std::string_view charset) {
    auto full = std::make_shared<TFullReading>(
        ReadFully(text, charset, TDocumentKind::Html, 0, std::make_shared<TDataDocuments>()));
    findings_ = full->findings;
    references_.reserve(full->bytes.occurrences.size());
    ListReferences(*full, references_);
    full_ = std::move(full);
}

int THtmlRewrite::RemovedCount() const {
    int count = 0;
    for (int n : removed) count += n;
    return count;
}

namespace {

// In a CSS place from which a data: document is removed: an address no browser fetches.
constexpr std::string_view kRemovedAddress = "about:invalid";

THtmlRewrite RewriteReading(const TFullReading& reading, std::string_view text, const THtmlLinkFor& linkFor);

// What becomes of a data: document in a rewrite.
struct TDocumentOutcome {
    enum class TAction { Keep, Replace, Remove } action = TAction::Keep;
    std::string url;  // Replace: the address with the rewritten document
    std::vector<std::string> replaced;
    int removed[static_cast<int>(THtmlRemoval::Count)] = {};
};

// The outcomes of the data: documents of one rewrite: one document may stand in many
// places.
using TDocumentOutcomes = std::map<const TDataDocument*, TDocumentOutcome>;

[[nodiscard]] bool NeedsLinks(const TFullReading& reading, const THtmlLinkFor& linkFor);

[[nodiscard]] bool DocumentNeedsLinks(const TOccurrence& occurrence, const THtmlLinkFor& linkFor) {
    const TDataDocument& document = *occurrence.inner;
    if (document.unreadable) return linkFor(occurrence.ref).has_value();
    return NeedsLinks(*document.reading, linkFor) ||
           (document.wholeReading != nullptr && NeedsLinks(*document.wholeReading, linkFor));
}

[[nodiscard]] bool TextNeedsLinks(const TTextReading& reading, const THtmlLinkFor& linkFor) {
    return std::any_of(reading.occurrences.begin(), reading.occurrences.end(), [&linkFor](const TOccurrence& o) {
        return o.inner != nullptr ? DocumentNeedsLinks(o, linkFor) : linkFor(o.ref).has_value();
    });
}

bool NeedsLinks(const TFullReading& reading, const THtmlLinkFor& linkFor) {
    if (TextNeedsLinks(reading.bytes, linkFor)) return true;
    return std::any_of(reading.transcoded.begin(), reading.transcoded.end(),
                       [&linkFor](const TTranscodedReading& t) { return TextNeedsLinks(t.reading, linkFor); });
}

// The document of a data: address rewritten with `linkFor` and written back into the
// address; removed when that cannot be done safely: it cannot be read, its rewrite
// fails, or the new address read again still needs a link or does more.
[[nodiscard]] TDocumentOutcome DocumentOutcome(const TOccurrence& occurrence, const THtmlLinkFor& linkFor) {
    const TDataDocument& document = *occurrence.inner;
    TDocumentOutcome outcome;
    if (!DocumentNeedsLinks(occurrence, linkFor)) return outcome;
    outcome.action = TDocumentOutcome::TAction::Remove;
    if (document.unreadable) return outcome;
    const THtmlRewrite rewrite = RewriteReading(*document.reading, document.url.body, linkFor);
    if (rewrite.failed || !rewrite.changed) return outcome;
    std::string url = DataUrlWithBody(document.url, rewrite.text);
    const std::shared_ptr<const TDataDocument> again = ReadDataDocument(
        url, document.context, document.depth, document.reading->charset, std::make_shared<TDataDocuments>());
    if (again == nullptr || again->unreadable) return outcome;
    THtmlFindings before = document.reading->findings;
    if (document.wholeReading) before |= document.wholeReading->findings;
    THtmlFindings after = again->reading->findings;
    if (again->wholeReading) after |= again->wholeReading->findings;
    const TOccurrence reread{occurrence.ref, occurrence.site, again};
    if (before.Adds(after) || DocumentNeedsLinks(reread, linkFor)) return outcome;
    outcome.action = TDocumentOutcome::TAction::Replace;
    outcome.url = std::move(url);
    outcome.replaced = rewrite.replaced;
    std::copy(std::begin(rewrite.removed), std::end(rewrite.removed), std::begin(outcome.removed));
    return outcome;
}

// The edits that neutralise in one reading what the callback asks for, in the
// coordinates of the text that reading read.
struct TEditPlan {
    std::vector<TEdit> edits;
    std::set<std::string> links;  // every link written
    std::vector<std::string> replaced;  // in the order first met
    std::set<std::string> replacedSet;
    int removed[static_cast<int>(THtmlRemoval::Count)] = {};
    bool impossible = false;
    bool xml = false;  // the text is an XML document: attribute values are written as XML needs
    TDocumentOutcomes outcomes;

    void Replaced(const std::string& url) {
        if (replacedSet.insert(url).second) replaced.push_back(url);
    }
};

// The text that names `address` in place of the one at `site`.
[[nodiscard]] std::string AddressText(const TSite& site, std::string_view address, bool xml) {
    std::string written;
    if (site.quote == 0 && address.find_first_of(" \t\n\r\f\"'<>`") != std::string_view::npos) {
        written.push_back('"');
        AppendAttributeText(written, address, '"', xml);
        written.push_back('"');
    } else {
        AppendAttributeText(written, address, site.quote, xml);
    }
    return written;
}

// The edit that puts a data: document's outcome in its place: the new address, or the
// address gone (the attribute, the @import rule, or an address no browser fetches).
// CSS in an attribute goes to `cssEdits`. False when the place cannot take it.
[[nodiscard]] bool PlanDocumentEdit(const TSite& site, const TDocumentOutcome& outcome, std::vector<TEdit>& edits,
                                    std::map<std::size_t, std::vector<TEdit>>& cssEdits, TEditPlan& plan) {
    const bool replace = outcome.action == TDocumentOutcome::TAction::Replace;
    const std::string_view address = replace ? std::string_view(outcome.url) : kRemovedAddress;
    switch (site.type) {
        case TSiteType::None:
            return false;
        case TSiteType::Removal: {
            const bool counted = std::any_of(edits.begin(), edits.end(), [&](const TEdit& e) {
                return e.removal && e.begin == site.begin && e.end == site.end;
            });
            edits.push_back({site.begin, site.end, site.removalText, true, true});
            if (!counted) ++plan.removed[static_cast<int>(site.removal)];
            return true;
        }
        case TSiteType::AttributeValue:
            if (replace) {
                edits.push_back({site.begin, site.end, AddressText(site, address, plan.xml), false, true});
            } else {
                if (site.attributeEnd <= site.attributeBegin) return false;
                edits.push_back({site.attributeBegin, site.attributeEnd, " ", true, true});
            }
            break;
        case TSiteType::AttributeCss:
            cssEdits[site.begin].push_back({site.cssBegin, site.cssEnd, CssReplacement(site.form, address), false, true});
            break;
        case TSiteType::RawCss:
            if (site.form != TCssRefForm::ImportRule) {
                edits.push_back({site.begin, site.end, CssReplacement(site.form, address), false, true});
            } else if (replace) {
                edits.push_back({site.addressBegin, site.addressEnd, CssReplacement(site.addressForm, address), false, true});
            } else {
                edits.push_back({site.begin, site.end, "", true, true});
            }
            break;
    }
    if (replace) {
        for (const std::string& url : outcome.replaced) plan.Replaced(url);
        for (int kind = 0; kind < static_cast<int>(THtmlRemoval::Count); ++kind) plan.removed[kind] += outcome.removed[kind];
    } else {
        ++plan.removed[static_cast<int>(THtmlRemoval::DataDocument)];
    }
    return true;
}

void PlanEdits(const TTextReading& reading, const THtmlLinkFor& linkFor, TEditPlan& plan) {
    std::vector<TEdit> edits;
    // CSS attributes: the edits inside each decoded value, applied at the end.
    std::map<std::size_t, std::vector<TEdit>> cssEdits;
    for (const TOccurrence& occurrence : reading.occurrences) {
        const TSite& site = occurrence.site;
        if (occurrence.inner != nullptr) {
            auto known = plan.outcomes.find(occurrence.inner.get());
            if (known == plan.outcomes.end())
                known = plan.outcomes.emplace(occurrence.inner.get(), DocumentOutcome(occurrence, linkFor)).first;
            if (known->second.action != TDocumentOutcome::TAction::Keep &&
                !PlanDocumentEdit(site, known->second, edits, cssEdits, plan))
                plan.impossible = true;
            continue;
        }
        const std::optional<std::string> link = linkFor(occurrence.ref);
        if (!link) continue;
        switch (site.type) {
            case TSiteType::None:
                plan.impossible = true;
                break;
            case TSiteType::AttributeValue: {
                edits.push_back({site.begin, site.end, AddressText(site, *link, plan.xml), false});
                plan.Replaced(occurrence.ref.url);
                plan.links.insert(*link);
                break;
            }
            case TSiteType::RawCss:
            case TSiteType::AttributeCss: {
                const bool import = site.form == TCssRefForm::ImportRule;
                TEdit edit{site.begin, site.end, CssReplacement(site.form, *link), import};
                if (site.type == TSiteType::AttributeCss) {
                    edit.begin = site.cssBegin;
                    edit.end = site.cssEnd;
                    cssEdits[site.begin].push_back(std::move(edit));
                } else {
                    edits.push_back(std::move(edit));
                }
                if (import) {
                    ++plan.removed[static_cast<int>(THtmlRemoval::StyleImport)];
                } else {
                    plan.Replaced(occurrence.ref.url);
                    plan.links.insert(*link);
                }
                break;
            }
            case TSiteType::Removal: {
                const bool counted = std::any_of(edits.begin(), edits.end(), [&](const TEdit& e) {
                    return e.removal && e.begin == site.begin && e.end == site.end;
                });
                edits.push_back({site.begin, site.end, site.removalText, true, site.removal == THtmlRemoval::StyleElement});
                if (!counted) ++plan.removed[static_cast<int>(site.removal)];
                break;
            }
        }
    }
    for (auto& [begin, inner] : cssEdits) {
        const TCssAttribute& attribute = reading.cssAttributes.at(begin);
        std::sort(inner.begin(), inner.end(), [](const TEdit& a, const TEdit& b) { return a.begin < b.begin; });
        std::string value;
        std::size_t copied = 0;
        const TEdit* previous = nullptr;
        bool content = false;
        for (const TEdit& edit : inner) {
            if (previous != nullptr && edit.begin == previous->begin && edit.end == previous->end) continue;
            if (edit.begin < copied) {
                // Two readings of the CSS that disagree about where an address stands.
                plan.impossible = true;
                break;
            }
            value.append(attribute.decoded, copied, edit.begin - copied);
            value += edit.text;
            copied = edit.end;
            previous = &edit;
            content |= edit.content;
        }
        value.append(attribute.decoded, std::min(copied, attribute.decoded.size()));
        std::string written;
        if (attribute.quote == 0) {
            written.push_back('"');
            AppendAttributeText(written, value, '"', plan.xml);
            written.push_back('"');
        } else {
            AppendAttributeText(written, value, attribute.quote, plan.xml);
        }
        edits.push_back({attribute.begin, attribute.end, std::move(written), false, content});
    }
    plan.edits.insert(plan.edits.end(), std::make_move_iterator(edits.begin()), std::make_move_iterator(edits.end()));
}

// The edits of a transcoded reading, moved to the bytes they were read from and written
// in their charset. A stateful charset (ISO-2022-JP) takes an edit only where its bytes
// are ASCII as they stand, and only an ASCII replacement.
bool MapEdits(const TTranscodedReading& transcoded, std::string_view text, std::vector<TEdit>& edits) {
    const TTranscoding& t = transcoded.transcoding;
    const bool unicode = transcoded.charset.starts_with("UTF-16");
    for (TEdit& edit : edits) {
        const std::size_t begin = t.offsets[std::min(edit.begin, t.utf8.size())];
        const std::size_t end = t.offsets[std::min(edit.end, t.utf8.size())];
        if (unicode) {
            const std::optional<std::string> encoded = EncodedAs(edit.text, transcoded.charset);
            if (!encoded) return false;
            edit.text = *encoded;
        } else {
            const bool ascii = std::all_of(edit.text.begin(), edit.text.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!ascii || text.substr(begin, end - begin) != std::string_view(t.utf8).substr(edit.begin, edit.end - edit.begin))
                return false;
        }
        edit.begin = begin;
        edit.end = end;
    }
    return true;
}

// Rewrites the text that `reading` read (see RewriteHtmlReferences).
THtmlRewrite RewriteReading(const TFullReading& reading, std::string_view text, const THtmlLinkFor& linkFor) {
    THtmlRewrite result;
    result.text = std::string(text);

    TEditPlan plan;
    plan.xml = reading.kind == TDocumentKind::Xml;
    PlanEdits(reading.bytes, linkFor, plan);
    for (const TTranscodedReading& transcoded : reading.transcoded) {
        TEditPlan inner;
        inner.xml = plan.xml;
        inner.outcomes = std::move(plan.outcomes);
        PlanEdits(transcoded.reading, linkFor, inner);
        plan.outcomes = std::move(inner.outcomes);
        if (inner.impossible || !MapEdits(transcoded, text, inner.edits)) {
            plan.impossible = true;
            continue;
        }
        plan.edits.insert(plan.edits.end(), inner.edits.begin(), inner.edits.end());
        plan.links.insert(inner.links.begin(), inner.links.end());
        for (const std::string& url : inner.replaced) plan.Replaced(url);
        for (int kind = 0; kind < static_cast<int>(THtmlRemoval::Count); ++kind) plan.removed[kind] += inner.removed[kind];
    }
    if (plan.impossible) {
        result.failed = true;
        return result;
    }
    if (plan.edits.empty()) return result;

    // In the order of the text; the same edit found by two readings once; an edit inside
    // a removal goes with it; any other overlap cannot be written.
    std::vector<TEdit>& edits = plan.edits;
    std::sort(edits.begin(), edits.end(), [](const TEdit& a, const TEdit& b) {
        if (a.begin != b.begin) return a.begin < b.begin;
        return a.end > b.end;
    });
    std::vector<TEdit> ordered;
    for (TEdit& edit : edits) {
        if (!ordered.empty()) {
            const TEdit& last = ordered.back();
            if (edit.begin == last.begin && edit.end == last.end && edit.text == last.text) continue;
            if (edit.begin < last.end || (edit.begin == last.begin && edit.end == last.end)) {
                if (last.removal && edit.end <= last.end) continue;
                result.failed = true;
                return result;
            }
        }
        ordered.push_back(std::move(edit));
    }
    std::string rewritten;
    rewritten.reserve(text.size() + ordered.size() * 64);
    std::size_t copied = 0;
    for (const TEdit& edit : ordered) {
        rewritten.append(text, copied, edit.begin - copied);
        rewritten += edit.text;
        copied = edit.end;
    }
    rewritten.append(text, copied);

    // Read again: what the rewrite left must need nothing more, and the rewrite must not
    // have made anything of what was text or a value. A text read in one way whose
    // rewrite only put inert text into values and tokens needs no second reading.
    const bool inert = std::none_of(ordered.begin(), ordered.end(), [](const TEdit& e) { return e.content; });
    if (reading.singleView && inert) {
        // What now stands in the places is the links themselves.
        for (const std::string& link : plan.links) {
            const std::optional<THtmlReference> ref = Referenced(link, TImageRefKind::Other, false);
            if (ref && linkFor(*ref)) {
                result.failed = true;
                return result;
            }
        }
    } else {
        const TFullReading again = ReadFully(rewritten, reading.charset, reading.kind, reading.dataDepth,
                                             std::make_shared<TDataDocuments>());
        if (reading.findings.Adds(again.findings) || NeedsLinks(again, linkFor)) {
            result.failed = true;
            return result;
        }
    }
    result.text = std::move(rewritten);
    result.changed = true;
    result.replaced = std::move(plan.replaced);
    std::copy(std::begin(plan.removed), std::end(plan.removed), std::begin(result.removed));
    return result;
}

}  // namespace

THtmlRewrite RewriteHtmlReferences(std::string_view text, std::string_view charset, const THtmlLinkFor& linkFor) {
    return RewriteHtmlReferences(THtmlReading(text, charset), text, linkFor);
}

THtmlRewrite RewriteHtmlReferences(const THtmlReading& read, std::string_view text, const THtmlLinkFor& linkFor) {
    return RewriteReading(*read.full_, text, linkFor);
}

}  // namespace gatemoor
