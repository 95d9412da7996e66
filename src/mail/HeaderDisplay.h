// The display form of header text: the characters a reader should see, as opposed to the
// bytes that the screening judges (EncodedWords.h). Used where people read header values:
// the security report and the names of its files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gatemoor {

// A charset name longer than this, or holding anything but letters, digits and "-_.:",
// is not handed to the converter: it names no character set, and text from a message
// must not choose converter options.
inline constexpr std::size_t kMaxCharsetNameLength = 40;

// The characters of a header value. RFC 2047 encoded words are decoded (B or Q) and
// converted from their charset (an RFC 2231 language suffix "*en" is ignored); adjacent
// words separated only by white space are joined without it, and adjacent words of one
// charset are converted together, so a character split across two words stays whole.
// Every other byte is taken as Latin-1: bytes outside encoded words declare no charset.
// A charset the converter does not know reads as Latin-1; a byte sequence invalid in
// its charset gives U+FFFD. NUL characters are dropped. Never throws on bad input.
[[nodiscard]] std::u32string HeaderTextForDisplay(std::string_view value);

// The UTF-8 form of characters (surrogates and values above U+10FFFF become U+FFFD).
[[nodiscard]] std::string Utf8Of(std::u32string_view text);

}  // namespace gatemoor
