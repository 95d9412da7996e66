// A plain HTTP client for tests of servers that run on the test's own thread: every wait
// turns the Qt event loop, so the server answers while the client waits, and every wait
// is bounded.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/EventLoopWait.h"

namespace gatemoor::test {

inline std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct HttpResponse {
    std::string statusLine;
    int code = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    [[nodiscard]] std::string Header(std::string_view name) const {
        const auto found = headers.find(Lower(name));
        return found == headers.end() ? std::string() : found->second;
    }
    [[nodiscard]] bool Has(std::string_view name) const { return headers.count(Lower(name)) > 0; }
};

// Takes one whole response (header with Content-Length, then the body) off `buffer`.
inline std::optional<HttpResponse> TakeResponse(std::string& buffer) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpResponse response;
    std::size_t line = 0;
    bool first = true;
    std::size_t length = 0;
    while (line < end) {
        std::size_t stop = buffer.find("\r\n", line);
        if (stop > end) stop = end;
        const std::string text = buffer.substr(line, stop - line);
        if (first) {
            response.statusLine = text;
            if (text.size() >= 12) response.code = std::stoi(text.substr(9, 3));
            first = false;
        } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
            std::string value = text.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers[Lower(text.substr(0, colon))] = value;
        }
        line = stop + 2;
    }
    if (response.Has("content-length")) length = std::stoul(response.Header("content-length"));
    if (buffer.size() < end + 4 + length) return std::nullopt;
    response.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return response;
}

class HttpTestClient {
public:
    bool Connect(int port, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost)) {
        socket_.connectToHost(address, static_cast<quint16>(port));
        return WaitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; });
    }
    void Send(std::string_view bytes) {
        socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket_.flush();
    }
    // Sends `bytes` in pieces of `piece` bytes, letting the server read each one.
    void SendInPieces(std::string_view bytes, std::size_t piece) {
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            Send(bytes.substr(i, piece));
            Spin(1);
        }
    }
    std::optional<HttpResponse> Read(int timeoutMs = 5000) {
        std::optional<HttpResponse> response;
        WaitUntil(
            [&] {
                Pull();
                response = TakeResponse(buffer_);
                return response.has_value();
            },
            timeoutMs);
        return response;
    }
    // GET `target` with a loopback Host header and any extra header lines.
    std::optional<HttpResponse> Get(std::string_view target, std::string_view extra = {},
                                    int timeoutMs = 5000) {
        Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
             std::string(extra) + "\r\n");
        return Read(timeoutMs);
    }
    // True once the server closed the connection (within the time).
    bool WaitClosed(int timeoutMs = 5000) {
        return WaitUntil(
            [this] {
                Pull();
                return socket_.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
    }
    [[nodiscard]] bool Connected() const {
        return socket_.state() == QAbstractSocket::ConnectedState;
    }
    [[nodiscard]] const std::string& Pending() const { return buffer_; }
    QTcpSocket& Socket() { return socket_; }

private:
    void Pull() {
        const QByteArray bytes = socket_.readAll();
        buffer_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    QTcpSocket socket_;
    std::string buffer_;
};

// One request on a new connection.
inline std::optional<HttpResponse> GetOnce(int port, std::string_view target,
                                           std::string_view extra = {}, int timeoutMs = 5000) {
    HttpTestClient client;
    if (!client.Connect(port)) return std::nullopt;
    return client.Get(target, extra, timeoutMs);
}

}  // namespace gatemoor::test
