#include "util/MimeDefinitions.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/QtText.h"
#include "util/VornUtil.h"

namespace gatemoor {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::streamoff kLargestDefinition = 4 * 1024 * 1024;

bool IsBlank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

// An attribute value with the predefined entities decoded; nullopt for other references
// and for blanks other than a space, which a parser would normalize.
std::optional<std::string> DecodedValue(std::string_view raw) {
    std::string value;
    value.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c == '\t' || c == '\r' || c == '\n' || c == '<') return std::nullopt;
        if (c != '&') {
            value += c;
            ++i;
            continue;
        }
        const std::size_t end = raw.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view entity = raw.substr(i + 1, end - i - 1);
        if (entity == "amp") value += '&';
        else if (entity == "lt") value += '<';
        else if (entity == "gt") value += '>';
        else if (entity == "quot") value += '"';
        else if (entity == "apos") value += '\'';
        else return std::nullopt;
        i = end + 1;
    }
    return value;
}

// One start or empty tag: its name, its attributes' text and whether it closes itself.
struct Tag {
    std::string_view name;
    std::string_view attributes;
    bool empty = false;
};

// The value of the attribute `wanted` in a tag's attribute text; "" when the tag has
// none (as the library answers), nullopt when the text is not well formed.
std::optional<std::string> AttributeOf(std::string_view text, std::string_view wanted) {
    std::optional<std::string> found = std::string();
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i == text.size()) return found;
        const std::size_t nameStart = i;
        while (i < text.size() && !IsBlank(text[i]) && text[i] != '=') ++i;
        const std::string_view name = text.substr(nameStart, i - nameStart);
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i == text.size() || text[i] != '=') return std::nullopt;
        ++i;
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i == text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
        const char quote = text[i++];
        const std::size_t end = text.find(quote, i);
        if (end == std::string_view::npos) return std::nullopt;
        if (name == wanted) {
            found = DecodedValue(text.substr(i, end - i));
            if (!found) return std::nullopt;
        }
        i = end + 1;
    }
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The tag that starts at `at` (just after its '<'), up to its '>' outside quotes.
std::optional<Tag> ReadTag(std::string_view text, std::size_t& at) {
    Tag tag;
    const std::size_t nameStart = at;
    while (at < text.size() && IsNameChar(text[at])) ++at;
    tag.name = text.substr(nameStart, at - nameStart);
    if (tag.name.empty() || at == text.size()) return std::nullopt;
    if (!IsBlank(text[at]) && text[at] != '/' && text[at] != '>') return std::nullopt;  // a prefix
    const std::size_t attributesStart = at;
    char quote = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (at == text.size()) return std::nullopt;
    std::string_view attributes = text.substr(attributesStart, at - attributesStart);
    ++at;
    if (!attributes.empty() && attributes.back() == '/') {
        tag.empty = true;
        attributes.remove_suffix(1);
    }
    tag.attributes = attributes;
    return tag;
}

// The XML declaration names UTF-8 or no encoding.
bool DeclaresUtf8(std::string_view declaration) {
    const std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return true;
    const std::optional<std::string> encoding = AttributeOf(declaration.substr(at), "encoding");
    return encoding && AsciiLower(*encoding) == "utf-8";
}

std::string FirstSimpleSuffix(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0 &&
            pattern.find_first_of("*?", 2) == std::string::npos)
            return pattern.substr(2);
    }
    return {};
}

}  // namespace

std::optional<std::string> PreferredSuffixOfDefinition(std::string_view text) {
    std::vector<std::string> patterns;
    std::string mainPattern;
    int depth = 0;
    bool rootSeen = false;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.substr(0, 5) == "<?xml") {
            const std::size_t end = text.find("?>", at);
            if (end == std::string_view::npos || !DeclaresUtf8(text.substr(at + 5, end - at - 5)))
                return std::nullopt;
            at = end + 2;
        } else if (rest.substr(0, 4) == "<!--") {
            const std::size_t end = text.find("-->", at + 4);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
        } else if (rest.substr(0, 2) == "<!" || rest.substr(0, 2) == "<?") {
            return std::nullopt;  // character data, a document type, instructions
        } else if (rest.substr(0, 2) == "</") {
            if (--depth < 0) return std::nullopt;
            at = text.find('>', at);
            if (at == std::string_view::npos) return std::nullopt;
            ++at;
            if (depth == 0) break;  // the end of the root
        } else {
            ++at;
            const std::optional<Tag> tag = ReadTag(text, at);
            if (!tag) return std::nullopt;
            if (depth == 0) {
                if (rootSeen || tag->name != "mime-type") return std::nullopt;
                rootSeen = true;
            } else if (depth == 1 && tag->name == "glob-deleteall") {
                patterns.clear();
                mainPattern.clear();
            } else if (depth == 1 && tag->name == "glob") {
                std::optional<std::string> pattern = AttributeOf(tag->attributes, "pattern");
                if (!pattern) return std::nullopt;
                if (mainPattern.empty() && !pattern->empty() && pattern->front() == '*')
                    mainPattern = *pattern;
                if (std::find(patterns.begin(), patterns.end(), *pattern) == patterns.end())
                    patterns.push_back(std::move(*pattern));
            }
            if (!tag->empty) ++depth;
            if (depth == 0) break;
        }
    }
    if (!rootSeen) return std::nullopt;
    if (!mainPattern.empty() && (patterns.empty() || patterns.front() != mainPattern)) {
        patterns.erase(std::remove(patterns.begin(), patterns.end(), mainPattern), patterns.end());
        patterns.insert(patterns.begin(), mainPattern);
    }
    return FirstSimpleSuffix(patterns);
}

std::optional<std::string> PreferredSuffixOfDefinedType(const std::string& name) {
    namespace fs = std::filesystem;
    const QStringList folders = QStandardPaths::locateAll(
        QStandardPaths::GenericDataLocation, QStringLiteral("mime"), QStandardPaths::LocateDirectory);
    std::error_code error;
    for (const QString& folder : folders) {
        const fs::path path = platform::FromQString(folder);
        if (!fs::is_regular_file(path / "mime.cache", error)) return std::nullopt;
        // Definition files are named in lower case since shared-mime-info 1.3.
        for (const std::string& file : {AsciiLower(name) + ".xml", name + ".xml"}) {
            std::ifstream stream(path / file, std::ios::binary | std::ios::ate);
            if (!stream) continue;
            const std::streamoff size = stream.tellg();
            // Definitions are a few KiB; one far larger is none the reader expects.
            if (size < 0 || size > kLargestDefinition) return std::nullopt;
            std::string text(static_cast<std::size_t>(size), '\0');
            stream.seekg(0);
            if (!stream.read(text.data(), size)) return std::nullopt;
            return PreferredSuffixOfDefinition(text);
        }
    }
    return std::nullopt;
}

}  // namespace gatemoor
