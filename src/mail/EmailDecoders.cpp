#include "mail/EmailDecoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mail/EmailHeader.h"
#include "mail/EncodedWords.h"
#include "util/VornUtilProgress.h"

namespace gatemoor {

static_assert(UU_BYTES_PER_LINE == kUULineBytes);

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view UPPER_HEX = "0123456789ABCDEF";
// Decoded bytes are gathered and written to the stream in pieces of this size.
constexpr std::size_t SINK_BUFFER_BYTES = 64 * 1024;

// Base64 value of every byte; characters outside the alphabet count as 0.
constexpr std::array<unsigned char, 256> MakeBase64Values() {
    std::array<unsigned char, 256> values{};
    for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i)
        values[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<unsigned char>(i);
    return values;
}
constexpr std::array<unsigned char, 256> BASE64_VALUES = MakeBase64Values();

constexpr unsigned Base64Value(char c) {
    return BASE64_VALUES[static_cast<unsigned char>(c)];
}

// A group of four characters is decoded as two pairs, each pair one look-up in a table
// indexed by the pair's two bytes as they are loaded from memory, giving that pair's
// share of the group's three bytes already in the order they are stored (the first
// pair's twelve bits lead). The tables are built from BASE64_VALUES, so every character
// counts exactly as it does one at a time. Each share fits in sixteen bits once shifted
// down, which keeps the tables at 128 KiB each.
struct Base64PairTable {
    std::array<std::uint16_t, 65536> shares;
    unsigned shift;  // where the share goes back in the group's word

    std::uint32_t operator[](std::uint16_t pair) const {
        return static_cast<std::uint32_t>(shares[pair]) << shift;
    }
};

// The 24 bits of a group as the word whose first three bytes in memory are its bytes.
constexpr std::uint32_t Base64GroupWord(std::uint32_t bits) {
    if constexpr (std::endian::native == std::endian::little)
        return (bits >> 16 & 0xff) | (bits >> 8 & 0xff) << 8 | (bits & 0xff) << 16;
    else
        return bits << 8;
}

constexpr unsigned LoadedPair(unsigned first, unsigned second) {
    return std::endian::native == std::endian::little ? first | second << 8 : first << 8 | second;
}

// A pair's share is its first character's share OR its second's (the word's bytes are
// disjoint bits of the group), so only the pairs with a character of the alphabet are
// visited; the others stay 0, as both their characters count 0. That keeps the work
// within what compilers evaluate at compile time.
constexpr Base64PairTable MakeBase64PairTable(unsigned bitsShift, unsigned shareShift) {
    Base64PairTable table{{}, shareShift};
    for (unsigned value = 0; value < BASE64_ALPHABET.size(); ++value) {
        const auto c = static_cast<unsigned char>(BASE64_ALPHABET[value]);
        const std::uint32_t asFirst = Base64GroupWord(value << 6 << bitsShift) >> shareShift;
        const std::uint32_t asSecond = Base64GroupWord(value << bitsShift) >> shareShift;
        if (asFirst > 0xffff || asSecond > 0xffff) throw "a pair's share does not fit in sixteen bits";
        for (unsigned other = 0; other < 256; ++other) {
            table.shares[LoadedPair(c, other)] |= static_cast<std::uint16_t>(asFirst);
            table.shares[LoadedPair(other, c)] |= static_cast<std::uint16_t>(asSecond);
        }
    }
    return table;
}
constexpr Base64PairTable BASE64_LEADING_PAIRS =
    MakeBase64PairTable(12, std::endian::native == std::endian::little ? 0 : 16);
constexpr Base64PairTable BASE64_TRAILING_PAIRS = MakeBase64PairTable(0, 8);

inline std::uint16_t LoadPair(const char* at) {
    std::uint16_t pair;
    std::memcpy(&pair, at, sizeof pair);
    return pair;
}

constexpr bool IsLineBreakChar(char c) {
    return c == '\r' || c == '\n';
}

// The first CR or LF at or after `start`; npos when there is none. (A plain loop: the
// library's find_first_of searches the set once per character.)
std::size_t FindLineBreak(std::string_view text, std::size_t start) {
    for (std::size_t i = start; i < text.size(); ++i)
        if (IsLineBreakChar(text[i])) return i;
    return std::string_view::npos;
}

// FindLineBreak sixteen characters a step where the processor can compare them at once:
// a message's lines are a few dozen characters, for which two library searches a line
// (one for CR, one for LF) cost more than the search itself.
std::size_t FindLineBreakWide(std::string_view text, std::size_t start) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; start + 16 <= text.size(); start += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + start));
        const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
        if (found != 0) return start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
#endif
    return FindLineBreak(text, start);
}

// Calls `visit` with every line of the text, split as SplitLines splits it.
template <class Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t stop = FindLineBreakWide(text, start);
        if (stop == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, stop - start));
        start = stop + 1;
        if (text[stop] == '\r' && start < text.size()) {
            // CR LF is one break, and so is CR CR LF: a CR right before CR LF belongs to
            // it (line ends converted twice), not to an empty line of its own.
            if (text[start] == '\n')
                ++start;
            else if (text[start] == '\r' && start + 1 < text.size() && text[start + 1] == '\n')
                start += 2;
        }
    }
}

constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Runs the work of a Decode or Encode under the cooperative stop: a worker that must
// stop gets true at once; errors become false; the hook hears once more at the end.
template <class Work>
bool Cooperatively(Work&& work) {
    if (ReportProgress()) return true;
    bool result = false;
    try {
        result = work();
    } catch (...) {
        result = false;
    }
    (void)ReportProgress();
    return result;
}

void WriteBytes(std::ostream& stream, std::string_view bytes) {
    if (bytes.empty()) return;
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error("stream write failed");
}

// Gathers decoded bytes and writes them in large pieces; what was gathered reaches the
// stream even when the decoding stops with an error, since those bytes were decoded.
class TByteSink {
public:
    explicit TByteSink(std::ostream& stream) : stream_(stream) {}
    TByteSink(const TByteSink&) = delete;
    TByteSink& operator=(const TByteSink&) = delete;
    ~TByteSink() {
        if (!buffer_.empty()) stream_.write(buffer_.data(), std::streamsize(buffer_.size()));
    }
    void Append(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= SINK_BUFFER_BYTES) Flush();
    }
    // Writes what is gathered; true when the stream took everything so far.
    bool Flush() {
        WriteBytes(stream_, buffer_);
        buffer_.clear();
        return bool(stream_);
    }

private:
    std::ostream& stream_;
    std::string buffer_;
};

// Everything in the stream, read from its beginning; the stream stays usable.
std::string ReadWholeStream(std::iostream& stream) {
    stream.clear();
    std::string bytes;
    if (stream.seekg(0, std::ios::end)) {
        const std::streamoff size = stream.tellg();
        stream.seekg(0);
        if (size > 0) {
            bytes.resize(static_cast<std::size_t>(size));
            stream.read(bytes.data(), size);
            bytes.resize(static_cast<std::size_t>(stream.gcount()));
        }
    } else {
        // A stream that cannot seek is read from where it stands.
        stream.clear();
        bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    if (stream.bad()) throw std::runtime_error("stream read failed");
    stream.clear();
    return bytes;
}

// Splits entries that hold line breaks into the lines they stand for, as the text of
// the list would be read back: "a=" CR LF becomes "a=" and an empty line.
void ResplitLines(std::vector<std::string>& lines) {
    const auto holdsBreak = [](const std::string& line) {
        return FindLineBreak(line, 0) != std::string_view::npos;
    };
    std::size_t first = 0;
    while (first < lines.size() && !holdsBreak(lines[first]))
        ++first;
    if (first == lines.size()) return;
    std::vector<std::string> result(std::make_move_iterator(lines.begin()),
                                    std::make_move_iterator(lines.begin() + first));
    result.reserve(lines.size() + 8);
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!holdsBreak(lines[i])) {
            result.push_back(std::move(lines[i]));
            continue;
        }
        lines[i].append(CRLF);
        for (std::string& piece : SplitLines(lines[i]))
            result.push_back(std::move(piece));
    }
    lines = std::move(result);
}

void AppendLines(std::vector<std::string>& lines, std::vector<std::string>&& more) {
    if (lines.empty()) {
        lines = std::move(more);
        return;
    }
    lines.reserve(lines.size() + more.size());
    for (std::string& line : more)
        lines.push_back(std::move(line));
}

// Decode of a text taken as it stands: the text of the list, read position at 0.
bool WriteTextOfLines(std::span<const std::string_view> lines, std::iostream& stream) {
    WriteBytes(stream, TextOfViews(lines));
    stream.seekg(0);
    return bool(stream);
}

}  // namespace

// --- Text of line lists ---

std::string TextOfLines(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const std::string& line : lines)
        size += line.size() + CRLF.size();
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        text.append(line);
        text.append(CRLF);
    }
    return text;
}

std::string TextOfViews(std::span<const std::string_view> lines) {
    std::size_t size = 0;
    for (std::string_view line : lines)
        size += line.size() + CRLF.size();
    std::string text;
    text.reserve(size);
    for (std::string_view line : lines) {
        text.append(line);
        text.append(CRLF);
    }
    return text;
}

TLineViews TLineViews::Owning(std::vector<std::string> lines) {
    auto store = std::make_shared<std::vector<std::string>>(std::move(lines));
    TLineViews list;
    list.own_ = store.get();
    list.store_ = std::move(store);
    return list;
}

TLineViews TLineViews::OfText(std::string text) {
    auto store = std::make_shared<const std::string>(std::move(text));
    return {SplitLineViews(*store), std::move(store)};
}

void TLineViews::DropFinal(char c) {
    if (own_ != nullptr) {
        for (std::string& line : *own_)
            if (!line.empty() && line.back() == c) line.pop_back();
        return;
    }
    for (std::string_view& line : views_)
        if (!line.empty() && line.back() == c) line.remove_suffix(1);
}

std::optional<std::vector<std::string>> TLineViews::TakeOwnLines() {
    std::vector<std::string>* own = OwnLines();
    if (own == nullptr) return std::nullopt;
    std::vector<std::string> lines = std::move(*own);
    clear();
    return lines;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    ForEachLine(text, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::vector<std::string_view> SplitLineViews(std::string_view text) {
    std::vector<std::string_view> lines;
    ForEachLine(text, [&lines](std::string_view line) { lines.push_back(line); });
    return lines;
}

// --- Base64 ---

std::string Base64DecodeLine(std::string_view line) {
    std::string bytes;
    AppendBase64DecodedLine(line, bytes);
    return bytes;
}

// Written through a pointer into room made once: a large body is decoded at a few
// instructions a character.
void AppendBase64DecodedLine(std::string_view line, std::string& target) {
    const std::size_t start = target.size();
    const std::size_t whole = line.size() / 4 * 4;  // the characters of complete groups
    // One byte of room more: each group is stored as a four-byte word, whose last byte
    // the next group (or the final resize) overwrites.
    target.resize(start + whole / 4 * 3 + 1);
    char* out = target.data() + start;
    // The groups before the first '=' (all of them on most lines) give three bytes each.
    const void* equals = whole == 0 ? nullptr : std::memchr(line.data(), '=', whole);
    const std::size_t plain =
        equals == nullptr ? whole : static_cast<std::size_t>(static_cast<const char*>(equals) - line.data()) / 4 * 4;
    for (const char *group = line.data(), *end = line.data() + plain; group != end; group += 4) {
        const std::uint32_t word =
            BASE64_LEADING_PAIRS[LoadPair(group)] | BASE64_TRAILING_PAIRS[LoadPair(group + 2)];
        std::memcpy(out, &word, sizeof word);
        out += 3;
    }
    for (std::size_t i = plain; i + 4 <= line.size(); i += 4) {
        const char* group = line.data() + i;
        if (group[0] == '=') continue;
        const unsigned bits = Base64Value(group[0]) << 18 | Base64Value(group[1]) << 12 |
                              Base64Value(group[2]) << 6 | Base64Value(group[3]);
        *out++ = static_cast<char>(bits >> 16);
        if (group[2] == '=') continue;
        *out++ = static_cast<char>(bits >> 8);
        if (group[3] == '=') continue;
        *out++ = static_cast<char>(bits);
    }
    target.resize(static_cast<std::size_t>(out - target.data()));
}

std::string Base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned bits = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        text.push_back(BASE64_ALPHABET[bits >> 18 & 63]);
        text.push_back(BASE64_ALPHABET[bits >> 12 & 63]);
        text.push_back(BASE64_ALPHABET[bits >> 6 & 63]);
        text.push_back(BASE64_ALPHABET[bits & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned bits = unsigned(data[i]) << 16;
        if (rest == 2) bits |= unsigned(data[i + 1]) << 8;
        text.push_back(BASE64_ALPHABET[bits >> 18 & 63]);
        text.push_back(BASE64_ALPHABET[bits >> 12 & 63]);
        text.push_back(rest == 2 ? BASE64_ALPHABET[bits >> 6 & 63] : '=');
        text.push_back('=');
    }
    return text;
}

std::vector<std::string> Base64EncodeLines(std::string_view bytes, std::size_t lineLength) {
    if (lineLength == 0) throw std::invalid_argument("Base64EncodeLines: line length 0");
    const std::string text = Base64Encode(bytes);
    std::vector<std::string> lines;
    lines.reserve(text.size() / lineLength + 1);
    for (std::size_t start = 0; start < text.size(); start += lineLength)
        lines.push_back(text.substr(start, lineLength));
    return lines;
}

// --- Quoted-printable ---

namespace {

// Skips up to two CR/LF characters at `i`.
std::size_t SkipLineBreakChars(std::string_view text, std::size_t i) {
    for (int n = 0; n < 2 && i < text.size() && IsLineBreakChar(text[i]); ++n)
        ++i;
    return i;
}

void DecodeQuotedPrintableInto(std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, eq - i));
        i = eq + 1;
        int digits = 0;
        int value = 0;
        for (; digits < 2 && i < text.size() && HexValue(text[i]) >= 0; ++digits, ++i)
            value = value * 16 + HexValue(text[i]);
        if (digits == 0) {
            // A soft line break, or an '=' before anything else: the '=' goes.
            i = SkipLineBreakChars(text, i);
        } else if (value == ' ' && i < text.size() && IsLineBreakChar(text[i])) {
            // An encoded space that ends a line keeps the line break after it.
            out.append(" \r\n");
            i = SkipLineBreakChars(text, i);
        } else {
            out.push_back(static_cast<char>(value));
        }
    }
}

void EncodeQuotedPrintablePiece(std::string_view piece, std::size_t softBreakAfter,
                                std::string& out) {
    const std::size_t pieceStart = out.size();
    std::size_t count = 0;
    for (const char c : piece) {
        const auto code = static_cast<unsigned char>(c);
        if (c == '=' || code < ' ' || code > '~') {
            out.push_back('=');
            out.push_back(UPPER_HEX[code >> 4]);
            out.push_back(UPPER_HEX[code & 15]);
            count += 3;
        } else {
            out.push_back(c);
            ++count;
        }
        if (count > softBreakAfter) {
            out.append("=\r\n");
            count = 0;
        }
    }
    // A blank at the end of a line would be taken for padding and lost.
    if (out.size() > pieceStart && (out.back() == ' ' || out.back() == '\t')) {
        const auto code = static_cast<unsigned char>(out.back());
        out.back() = '=';
        out.push_back(UPPER_HEX[code >> 4]);
        out.push_back(UPPER_HEX[code & 15]);
    }
}

}  // namespace

std::string QuotedPrintableDecode(std::string_view text) {
    // Spaces and tabs among the final line breaks are padding, not content.
    std::size_t tail = text.size();
    while (tail > 0 &&
           (IsLineBreakChar(text[tail - 1]) || text[tail - 1] == ' ' || text[tail - 1] == '\t'))
        --tail;
    std::string out;
    out.reserve(text.size());
    if (text.find_first_of(" \t", tail) == std::string_view::npos) {
        DecodeQuotedPrintableInto(text, out);
        return out;
    }
    std::string trimmed(text.substr(0, tail));
    for (const char c : text.substr(tail))
        if (IsLineBreakChar(c)) trimmed.push_back(c);
    DecodeQuotedPrintableInto(trimmed, out);
    return out;
}

namespace {

// QuotedPrintableEncodeLine, appended to `out`. Each piece between CR LFs is encoded on
// its own and the CR LFs stay; a loop, not recursion, so that a text of many lines
// cannot exhaust the stack.
void AppendQuotedPrintableLine(std::string_view text, std::size_t softBreakAfter,
                               std::string& out) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = text.find(CRLF, start);
        EncodeQuotedPrintablePiece(text.substr(start, stop - start), softBreakAfter, out);
        if (stop == std::string_view::npos) return;
        out.append(CRLF);
        start = stop + CRLF.size();
    }
}

// Appends the physical lines of an encoded text whose only breaks are CR LFs, as the
// text of the list would be read back: a final soft break leaves an empty line.
void AppendPhysicalLines(std::string_view encoded, std::vector<std::string>& lines) {
    std::size_t start = 0;
    for (std::size_t stop; (stop = encoded.find(CRLF, start)) != std::string_view::npos;
         start = stop + CRLF.size())
        lines.emplace_back(encoded.substr(start, stop - start));
    lines.emplace_back(encoded.substr(start));
}

}  // namespace

std::string QuotedPrintableEncodeLine(std::string_view text, std::size_t softBreakAfter) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 8);
    AppendQuotedPrintableLine(text, softBreakAfter, out);
    return out;
}

// --- Sniffing ---

TMIMEDecoderClass SniffDecoderClass(std::string_view text) {
    const std::size_t softBreak = text.find("=\r\n");
    if (softBreak != std::string_view::npos && softBreak > 0 && text[softBreak - 1] != '=')
        return TQuotedPrintableDecoder::Class();
    if (text.find("egin 6") != std::string_view::npos &&
        text.find("\r\nend\r\n") != std::string_view::npos)
        return TUUDecoder::Class();
    return T7BitDecoder::Class();
}

// --- TMIMEDecoder ---

bool TMIMEDecoder::Decode(const std::vector<std::string>& lines, std::iostream& stream) const {
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    return Decode(std::span<const std::string_view>(views), stream);
}

bool TMIMEDecoder::Decode(std::span<const std::string_view> lines, std::iostream& stream) const {
    return Cooperatively([&] {
        TByteSink sink(stream);
        for (std::string_view line : lines)
            sink.Append(DecodeLine(line));
        return sink.Flush();
    });
}

std::string TMIMEDecoder::EncodeLine(std::string_view bytes) const {
    return std::string(bytes);
}

TMIMEDecoderClass TMIMEDecoder::ClassParent() const {
    return nullptr;
}

bool TMIMEDecoder::InheritsFrom(TMIMEDecoderClass ancestor) const {
    for (TMIMEDecoderClass c = this; c != nullptr; c = c->ClassParent())
        if (c == ancestor) return true;
    return false;
}

// --- TBase64Decoder ---

TMIMEDecoderClass TBase64Decoder::Class() {
    static const TBase64Decoder descriptor;
    return &descriptor;
}

std::string TBase64Decoder::DecodeLine(std::string_view line) const {
    return Base64DecodeLine(line);
}

std::string TBase64Decoder::EncodeLine(std::string_view bytes) const {
    return Base64Encode(bytes);
}

bool TBase64Decoder::Encode(std::iostream& stream, std::vector<std::string>& lines) const {
    return Cooperatively([&] {
        AppendLines(lines, Base64EncodeLines(ReadWholeStream(stream)));
        ResplitLines(lines);
        return true;
    });
}

std::string_view TBase64Decoder::TransferEncodingName() const {
    return "base64";
}
std::string_view TBase64Decoder::ClassName() const {
    return "TBase64Decoder";
}

// --- TUUDecoder, TXUUDecoder ---

TMIMEDecoderClass TUUDecoder::Class() {
    static const TUUDecoder descriptor;
    return &descriptor;
}

std::string TUUDecoder::DecodeLine(std::string_view line) const {
    return UUDecode(line);
}

bool TUUDecoder::Decode(std::span<const std::string_view> lines, std::iostream& stream) const {
    return Cooperatively([&] {
        // The first line UUDecode rejects throws out of here: the result is false and
        // the bytes of the lines before it reach the stream.
        TByteSink sink(stream);
        for (std::string_view line : lines)
            sink.Append(UUDecode(line));
        return sink.Flush();
    });
}

std::string TUUDecoder::EncodeLine(std::string_view bytes) const {
    return UUEncode(bytes);
}

bool TUUDecoder::Encode(std::iostream& stream, std::vector<std::string>& lines) const {
    return Cooperatively([&] {
        const std::string bytes = ReadWholeStream(stream);
        std::vector<std::string> encoded;
        encoded.reserve(bytes.size() / UU_BYTES_PER_LINE + 1);
        const std::string_view all(bytes);
        for (std::size_t start = 0; start < all.size(); start += UU_BYTES_PER_LINE)
            encoded.push_back(UUEncode(all.substr(start, UU_BYTES_PER_LINE)));
        AppendLines(lines, std::move(encoded));
        ResplitLines(lines);
        return true;
    });
}

std::string_view TUUDecoder::TransferEncodingName() const {
    return "uuencode";
}
std::string_view TUUDecoder::ClassName() const {
    return "TUUDecoder";
}

TMIMEDecoderClass TXUUDecoder::Class() {
    static const TXUUDecoder descriptor;
    return &descriptor;
}
std::string_view TXUUDecoder::TransferEncodingName() const {
    return "x-uuencode";
}
std::string_view TXUUDecoder::ClassName() const {
    return "TXUUDecoder";
}
TMIMEDecoderClass TXUUDecoder::ClassParent() const {
    return TUUDecoder::Class();
}

// --- TQuotedPrintableDecoder ---

TMIMEDecoderClass TQuotedPrintableDecoder::Class() {
    static const TQuotedPrintableDecoder descriptor;
    return &descriptor;
}

std::string TQuotedPrintableDecoder::DecodeLine(std::string_view line) const {
    return QuotedPrintableDecode(line);
}

bool TQuotedPrintableDecoder::Decode(std::span<const std::string_view> lines,
                                     std::iostream& stream) const {
    return Cooperatively([&] {
        WriteBytes(stream, QuotedPrintableDecode(TextOfViews(lines)));
        return bool(stream);
    });
}

std::string TQuotedPrintableDecoder::EncodeLine(std::string_view bytes) const {
    return QuotedPrintableEncodeLine(bytes);
}

bool TQuotedPrintableDecoder::Encode(std::iostream& stream, std::vector<std::string>& lines) const {
    return Cooperatively([&] {
        const std::string bytes = ReadWholeStream(stream);
        // The lines already there are split as the whole list would be; the new ones
        // go in split at their soft line breaks, one physical line per entry.
        ResplitLines(lines);
        lines.reserve(lines.size() + bytes.size() / 64 + 1);
        std::string encoded;
        ForEachLine(bytes, [&](std::string_view line) {
            encoded.clear();
            AppendQuotedPrintableLine(line, QP_SOFT_BREAK_AFTER, encoded);
            AppendPhysicalLines(encoded, lines);
        });
        return true;
    });
}

std::string_view TQuotedPrintableDecoder::TransferEncodingName() const {
    return "quoted-printable";
}
std::string_view TQuotedPrintableDecoder::ClassName() const {
    return "TQuotedPrintableDecoder";
}

// --- TDefaultDecoder ---

TMIMEDecoderClass TDefaultDecoder::Class() {
    static const TDefaultDecoder descriptor;
    return &descriptor;
}

std::string TDefaultDecoder::DecodeLine(std::string_view line) const {
    return SniffDecoderClass(line)->DecodeLine(line);
}

bool TDefaultDecoder::Decode(std::span<const std::string_view> lines, std::iostream& stream) const {
    return Cooperatively([&] {
        TMIMEDecoderClass chosen = SniffDecoderClass(TextOfViews(lines));
        // The uuencode look comes from a "begin" ... "end" block inside the text, and
        // the uuencode codec rejects those framing lines: it would keep nothing of the
        // text but garbage from the lines before them. The text stays as it is, so the
        // block reaches the code that extracts uuencoded attachments.
        if (chosen->InheritsFrom(TUUDecoder::Class())) chosen = T7BitDecoder::Class();
        return chosen->Decode(lines, stream);
    });
}

std::string TDefaultDecoder::EncodeLine(std::string_view bytes) const {
    return SniffDecoderClass(bytes)->EncodeLine(bytes);
}

bool TDefaultDecoder::Encode(std::iostream& stream, std::vector<std::string>& lines) const {
    return Cooperatively([&] {
        const bool result = SniffDecoderClass(TextOfLines(lines))->Encode(stream, lines);
        ResplitLines(lines);
        return result;
    });
}

std::string_view TDefaultDecoder::TransferEncodingName() const {
    return "default";
}
std::string_view TDefaultDecoder::ClassName() const {
    return "TDefaultDecoder";
}

// --- The binary family ---

TMIMEDecoderClass TBinaryDecoder::Class() {
    static const TBinaryDecoder descriptor;
    return &descriptor;
}

std::string TBinaryDecoder::DecodeLine(std::string_view line) const {
    std::string bytes(line);
    bytes.append(CRLF);
    return bytes;
}

bool TBinaryDecoder::Decode(std::span<const std::string_view> lines, std::iostream& stream) const {
    return Cooperatively([&] { return WriteTextOfLines(lines, stream); });
}

std::string TBinaryDecoder::EncodeLine(std::string_view bytes) const {
    return DecodeLine(bytes);
}

bool TBinaryDecoder::Encode(std::iostream& stream, std::vector<std::string>& lines) const {
    return Cooperatively([&] {
        lines = SplitLines(ReadWholeStream(stream));
        return true;
    });
}

std::string_view TBinaryDecoder::TransferEncodingName() const {
    return "binary";
}
std::string_view TBinaryDecoder::ClassName() const {
    return "TBinaryDecoder";
}

TMIMEDecoderClass T7BitDecoder::Class() {
    static const T7BitDecoder descriptor;
    return &descriptor;
}
std::string_view T7BitDecoder::TransferEncodingName() const {
    return "7bit";
}
std::string_view T7BitDecoder::ClassName() const {
    return "T7BitDecoder";
}
TMIMEDecoderClass T7BitDecoder::ClassParent() const {
    return TBinaryDecoder::Class();
}

TMIMEDecoderClass T8BitDecoder::Class() {
    static const T8BitDecoder descriptor;
    return &descriptor;
}
std::string_view T8BitDecoder::TransferEncodingName() const {
    return "8bit";
}
std::string_view T8BitDecoder::ClassName() const {
    return "T8BitDecoder";
}
TMIMEDecoderClass T8BitDecoder::ClassParent() const {
    return TBinaryDecoder::Class();
}

// --- Class lookup and the list functions ---

TMIMEDecoderClass FindDecoderClass(std::string_view name) {
    const TMIMEDecoderClass classes[] = {
        TBase64Decoder::Class(),  TUUDecoder::Class(),
        TXUUDecoder::Class(),     TQuotedPrintableDecoder::Class(),
        TDefaultDecoder::Class(), TBinaryDecoder::Class(),
        T7BitDecoder::Class(),    T8BitDecoder::Class(),
    };
    for (TMIMEDecoderClass c : classes)
        if (EqualsIgnoringCase(name, c->TransferEncodingName())) return c;
    return nullptr;
}

bool IsBinaryFamily(TMIMEDecoderClass decoderClass) {
    return decoderClass != nullptr && decoderClass->InheritsFrom(TBinaryDecoder::Class());
}

namespace {

TMIMEDecoderClass OrDefault(TMIMEDecoderClass decoderClass) {
    return decoderClass != nullptr ? decoderClass : TDefaultDecoder::Class();
}

}  // namespace

bool DecodeLines(TMIMEDecoderClass decoderClass, const std::vector<std::string>& source,
                 std::vector<std::string>& target) {
    decoderClass = OrDefault(decoderClass);
    if (IsBinaryFamily(decoderClass)) {
        target = source;
        return true;
    }
    std::stringstream stream;
    const bool result = decoderClass->Decode(source, stream);
    target = SplitLines(stream.view());
    return result;
}

bool EncodeLinesInPlace(TMIMEDecoderClass decoderClass, std::vector<std::string>& lines) {
    decoderClass = OrDefault(decoderClass);
    if (IsBinaryFamily(decoderClass)) return true;
    std::stringstream stream(TextOfLines(lines));
    lines.clear();
    return decoderClass->Encode(stream, lines);
}

bool DecodeLinesInPlace(TMIMEDecoderClass decoderClass, std::vector<std::string>& lines) {
    decoderClass = OrDefault(decoderClass);
    if (IsBinaryFamily(decoderClass)) return true;
    std::stringstream stream;
    const bool result = decoderClass->Decode(lines, stream);
    lines = SplitLines(stream.view());
    return result;
}

// --- The decoder of a header (operations of TEmailHeader) ---

bool TEmailHeader::GetDecoderClass(TMIMEDecoderClass& decoderClass) const {
    if (decoder_.known && decoder_.version == version_) {
        decoderClass = decoder_.decoder;
        return decoder_.found;
    }
    decoderClass = nullptr;
    bool found = false;
    std::string name;
    if (GetTransferEncoding(name)) {
        decoderClass = FindDecoderClass(name);
        found = decoderClass != nullptr;
        decoder_ = {true, version_, found, found ? decoderClass : TDefaultDecoder::Class()};
    } else if (!IsPlainText() && !IsHtml() && owner_ != nullptr && !IsMessageHeader() &&
               (IsAttachment() || IsInlineAttachment()) && !IsMessagePart()) {
        // An attachment that names no encoding is taken to be Base64.
        decoderClass = TBase64Decoder::Class();
    }
    if (decoderClass == nullptr) decoderClass = TDefaultDecoder::Class();
    return found;
}

bool TEmailHeader::IsEncoded() const {
    TMIMEDecoderClass decoderClass = nullptr;
    return GetDecoderClass(decoderClass) && !IsBinaryFamily(decoderClass);
}

}  // namespace gatemoor
