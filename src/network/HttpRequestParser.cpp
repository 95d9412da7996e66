#include "network/HttpRequestParser.h"

#include <algorithm>
#include <cstdint>

namespace gatemoor {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-length:";
constexpr std::string_view kConnection = "Connection:";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding:";
// Once this much of the buffer has been taken, the taken bytes are dropped.
constexpr std::size_t kCompactAfter = 16 * 1024;

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (StartsWithNoCase(text.substr(i), part)) return true;
    return false;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

enum class TLengthRead { Number, NotANumber, TooLarge };

// A decimal number of at most kMaxBodyBytes; a leading '-' reads as no body.
TLengthRead ReadLength(std::string_view text, std::size_t& value) {
    value = 0;
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return TLengthRead::NotANumber;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return TLengthRead::NotANumber;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (!negative && number > THttpRequestParser::kMaxBodyBytes) return TLengthRead::TooLarge;
        if (negative && number > THttpRequestParser::kMaxBodyBytes) number = 0;
    }
    value = negative ? 0 : static_cast<std::size_t>(number);
    return TLengthRead::Number;
}

}  // namespace

std::vector<std::string> SplitHttpLines(std::string_view text, bool dropEmpty) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i || !dropEmpty) lines.emplace_back(text.substr(i, stop - i));
        if (end == std::string_view::npos) break;
        i = end + 1;
        if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return lines;
}

std::string HttpHeaderValue(const std::vector<std::string>& headerLines, std::string_view name) {
    for (std::size_t i = 1; i < headerLines.size(); ++i) {
        const std::string_view line = headerLines[i];
        if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name))
            return std::string(Trimmed(line.substr(name.size() + 1)));
    }
    return {};
}

std::string THttpRequest::HeaderValue(std::string_view name) const {
    return HttpHeaderValue(headerLines, name);
}

bool THttpRequest::WantsClose() const {
    if (closeMode == THttpCloseMode::Close) return true;
    return closeMode == THttpCloseMode::NotStated && StartsWithNoCase(version, "HTTP/1.0");
}

void THttpRequestParser::Append(std::string_view bytes) {
    buffer_.append(bytes);
}

void THttpRequestParser::Reset() {
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    headerPending_ = true;
    contentLength_ = 0;
    pending_ = {};
}

void THttpRequestParser::Consume(std::size_t count) {
    start_ += count;
    if (start_ >= buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ >= kCompactAfter) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
}

THttpParseStatus THttpRequestParser::ReadHeader(std::string_view header) {
    THttpRequest request;
    request.headerLines = SplitHttpLines(header, true);
    if (request.headerLines.empty()) return THttpParseStatus::Malformed;

    const std::string_view first = request.headerLines.front();
    const std::size_t space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    if (space != std::string_view::npos) {
        const std::string_view rest = first.substr(space + 1);
        const std::string_view limited = rest.substr(0, kMaxUrlLength);
        request.url = std::string(limited.substr(0, limited.find(' ')));
        const std::size_t second = rest.find(' ');
        if (second != std::string_view::npos)
            request.version = std::string(rest.substr(second + 1));
    }

    std::size_t length = 0;
    bool lengthSeen = false;
    for (std::size_t i = 1; i < request.headerLines.size(); ++i) {
        const std::string_view line = request.headerLines[i];
        if (!lengthSeen && StartsWithNoCase(line, kContentLength)) {
            lengthSeen = true;
            if (ReadLength(Trimmed(line.substr(kContentLength.size())), length) ==
                TLengthRead::TooLarge)
                return THttpParseStatus::BodyTooLarge;
        } else if (StartsWithNoCase(line, kConnection)) {
            if (ContainsNoCase(line, "Keep-Alive"))
                request.closeMode = THttpCloseMode::KeepAlive;
            else if (ContainsNoCase(line, "Close"))
                request.closeMode = THttpCloseMode::Close;
        } else if (StartsWithNoCase(line, kTransferEncoding)) {
            const std::string_view coding = Trimmed(line.substr(kTransferEncoding.size()));
            if (!coding.empty() && !StartsWithNoCase(coding, "identity"))
                return THttpParseStatus::Unsupported;
        }
    }
    contentLength_ = length;
    pending_ = std::move(request);
    return THttpParseStatus::Request;
}

THttpParseStatus THttpRequestParser::Next(THttpRequest& request) {
    if (headerPending_) {
        const std::string_view view = std::string_view(buffer_).substr(start_);
        // The blank line may have begun in the bytes already searched.
        const std::size_t from =
            scanned_ >= kHeaderEnd.size() ? scanned_ - (kHeaderEnd.size() - 1) : 0;
        const std::size_t end = view.find(kHeaderEnd, from);
        if (end == std::string_view::npos) {
            scanned_ = view.size();
            // Too large once no blank line can begin within the limit any more, so that
            // the verdict does not depend on how the bytes arrived.
            return view.size() >= kMaxHeaderBytes + kHeaderEnd.size()
                       ? THttpParseStatus::HeaderTooLarge
                       : THttpParseStatus::NeedMore;
        }
        if (end > kMaxHeaderBytes) return THttpParseStatus::HeaderTooLarge;
        const THttpParseStatus status = ReadHeader(view.substr(0, end));
        if (status != THttpParseStatus::Request) return status;
        Consume(end + kHeaderEnd.size());
        scanned_ = 0;
        headerPending_ = false;
    }
    if (Buffered() < contentLength_) return THttpParseStatus::NeedMore;

    request = std::move(pending_);
    pending_ = {};
    request.body.assign(buffer_, start_, contentLength_);
    request.bodyLines = SplitHttpLines(request.body, false);
    Consume(contentLength_);
    contentLength_ = 0;
    headerPending_ = true;
    return THttpParseStatus::Request;
}

}  // namespace gatemoor
