// The request side of the mini HTTP server: bytes as they arrive on one connection are
// collected until a whole request (header and announced body) is there, then handed
// out one request at a time. Pure byte handling without sockets, so that it can be
// tested and fuzzed in pieces of any size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gatemoor {

// What the request's "Connection:" lines asked for.
enum class THttpCloseMode : int {
    KeepAlive = 0,  // a line containing "Keep-Alive"
    Close = 1,      // a line containing "Close" (and none containing "Keep-Alive")
    NotStated = 2,
};

struct THttpRequest {
    std::string method;  // the request line up to its first space
    // After the first space, at most kMaxUrlLength characters, up to the next space.
    std::string url;
    std::string version;  // the rest of the request line, "HTTP/1.1" as a rule
    // The header's non-empty lines, request line first.
    std::vector<std::string> headerLines;
    std::string body;  // exactly the announced Content-length bytes
    std::vector<std::string> bodyLines;
    THttpCloseMode closeMode = THttpCloseMode::NotStated;

    // The value of the first header line named `name` (ASCII case ignored), blanks
    // trimmed; empty when there is none.
    [[nodiscard]] std::string HeaderValue(std::string_view name) const;
    // An HTTP/1.0 request that did not ask for keep-alive expects the connection to
    // close after the answer, as HTTP/1.0 clients read to the end of the connection.
    [[nodiscard]] bool WantsClose() const;
};

enum class THttpParseStatus {
    NeedMore,        // no whole request in the buffer yet
    Request,         // one request taken off the buffer
    Malformed,       // a header without any non-empty line
    HeaderTooLarge,  // no end of header within kMaxHeaderBytes
    BodyTooLarge,    // Content-length above kMaxBodyBytes
    Unsupported,     // a Transfer-Encoding other than identity: the body cannot be found
};

class THttpRequestParser {
public:
    // The request line and header lines together: a header whose blank line does not
    // begin within this many bytes ends the connection instead of growing the buffer
    // without bound.
    static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
    // The service takes no uploads; a larger announced body is refused before it is read.
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
    static constexpr std::size_t kMaxUrlLength = 999;

    // Adds received bytes to the buffer.
    void Append(std::string_view bytes);
    // Takes the next whole request off the buffer. Bytes after it (a pipelined request)
    // stay for the next call. After an error status the buffer is left as it was; the
    // connection is expected to answer and close.
    [[nodiscard]] THttpParseStatus Next(THttpRequest& request);
    // Empties the buffer and forgets a half-read request.
    void Reset();
    // Bytes received and not yet taken as part of a request.
    [[nodiscard]] std::size_t Buffered() const { return buffer_.size() - start_; }
    // True while the header of the next request has not been read.
    [[nodiscard]] bool HeaderPending() const { return headerPending_; }

private:
    THttpParseStatus ReadHeader(std::string_view header);
    void Consume(std::size_t count);

    std::string buffer_;
    std::size_t start_ = 0;  // the first byte not yet taken
    // Where the search for the blank line goes on, relative to start_.
    std::size_t scanned_ = 0;
    bool headerPending_ = true;
    std::size_t contentLength_ = 0;
    THttpRequest pending_;  // header read, body awaited
};

// The value of the first header line named `name` (ASCII case ignored), blanks trimmed;
// empty when there is none. The first line (the request line) is not a header field.
[[nodiscard]] std::string HttpHeaderValue(const std::vector<std::string>& headerLines,
                                          std::string_view name);

// Splits text into lines at CR LF, LF or CR; with dropEmpty, empty lines are left out.
[[nodiscard]] std::vector<std::string> SplitHttpLines(std::string_view text, bool dropEmpty);

}  // namespace gatemoor
