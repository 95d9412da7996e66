#include "mail/HeaderDisplay.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "util/VornUtil.h"

namespace gatemoor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct TEncodedWord {
    std::size_t end = 0;  // just after its "?="
    std::string charset;
    std::string bytes;  // decoded, not yet converted
};

[[nodiscard]] bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

[[nodiscard]] int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

[[nodiscard]] int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 up to the first '='; characters outside the alphabet are passed over.
std::string DecodeBase64(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int digit = Base64Digit(c);
        if (digit < 0) continue;
        buffer = (buffer << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::string DecodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                   HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The encoded word "=?charset?X?text?=" that starts at `at`, if one does.
std::optional<TEncodedWord> ReadWord(std::string_view value, std::size_t at) {
    const std::size_t charsetEnd = value.find('?', at + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= value.size() ||
        value[charsetEnd + 2] != '?')
        return std::nullopt;
    const char encoding = AsciiUpper(value[charsetEnd + 1]);
    if (encoding != 'B' && encoding != 'Q') return std::nullopt;
    const std::size_t textStart = charsetEnd + 3;
    const std::size_t close = value.find("?=", textStart);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view text = value.substr(textStart, close - textStart);
    // Encoded words hold no white space; a "?=" further on belongs to something else.
    for (char c : text)
        if (IsWhiteSpace(c)) return std::nullopt;
    std::string_view charset = value.substr(at + 2, charsetEnd - at - 2);
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language
    TEncodedWord word;
    word.end = close + 2;
    word.charset = AsciiLower(charset);
    word.bytes = encoding == 'B' ? DecodeBase64(text) : DecodeQ(text);
    return word;
}

void AppendLatin1(std::u32string& out, std::string_view bytes) {
    for (char c : bytes) {
        if (c != '\0') out.push_back(static_cast<unsigned char>(c));
    }
}

[[nodiscard]] bool UsableCharsetName(std::string_view name) {
    if (name.empty() || name.size() > kMaxCharsetNameLength) return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
        if (!plain) return false;
    }
    return true;
}

// Converts `bytes` from `charset`; false when the converter does not know the charset.
bool AppendConverted(std::u32string& out, const std::string& charset, std::string_view bytes) {
    if (!UsableCharsetName(charset)) return false;
    const iconv_t converter = ::iconv_open("UTF-32LE", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> buffer(4 * bytes.size() + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    const auto take = [&out, &buffer](std::size_t produced) {
        for (std::size_t i = 0; i + 3 < produced; i += 4) {
            const auto byte = [&buffer, i](std::size_t k) {
                return static_cast<char32_t>(static_cast<unsigned char>(buffer[i + k]));
            };
            const char32_t c = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
            if (c != 0) out.push_back(c);
        }
    };
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t result = ::iconv(converter, &in, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        take(buffer.size() - outLeft);
        if (result != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character, then on after its
        // first byte.
        out.push_back(kReplacement);
        ++in;
        --inLeft;
    }
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    (void)::iconv(converter, nullptr, nullptr, &outPtr, &outLeft);
    take(buffer.size() - outLeft);
    ::iconv_close(converter);
    return true;
}

void AppendWordText(std::u32string& out, const std::string& charset, const std::string& bytes) {
    if (bytes.empty()) return;
    if (!AppendConverted(out, charset, bytes)) AppendLatin1(out, bytes);
}

}  // namespace

std::u32string HeaderTextForDisplay(std::string_view value) {
    std::u32string out;
    out.reserve(value.size());
    std::string pendingCharset;  // the run of adjacent words of one charset
    std::string pendingBytes;
    bool afterWord = false;
    std::size_t pos = 0;
    const auto flush = [&] {
        AppendWordText(out, pendingCharset, pendingBytes);
        pendingBytes.clear();
    };
    while (pos < value.size()) {
        const std::size_t at = value.find("=?", pos);
        const std::optional<TEncodedWord> word =
            at == std::string_view::npos ? std::nullopt : ReadWord(value, at);
        if (!word) {
            const std::size_t end = at == std::string_view::npos ? value.size() : at + 2;
            flush();
            AppendLatin1(out, value.substr(pos, end - pos));
            pos = end;
            afterWord = false;
            continue;
        }
        const std::string_view between = value.substr(pos, at - pos);
        const bool onlyWhiteSpace =
            std::all_of(between.begin(), between.end(), [](char c) { return IsWhiteSpace(c); });
        if (!(afterWord && onlyWhiteSpace)) {
            flush();
            AppendLatin1(out, between);
        } else if (word->charset != pendingCharset) {
            flush();
        }
        pendingCharset = word->charset;
        pendingBytes += word->bytes;
        pos = word->end;
        afterWord = true;
    }
    flush();
    return out;
}

std::string Utf8Of(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace gatemoor
