// A scripted web server on 127.0.0.1 for download tests: each path answers with the
// bytes given for it, or never answers. It runs on the test's thread.
#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gatemoor::test {

class FakeWebServer {
public:
    FakeWebServer() {
        server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { Accept(); });
    }
    [[nodiscard]] int Port() const { return server_.serverPort(); }
    [[nodiscard]] std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port()) + path;
    }
    // The raw answer to GET `path` (status line, header, body); the connection stays
    // open for the next request unless the answer says "Connection: close". A path
    // without an answer gets none.
    void Answer(const std::string& path, std::string raw) { answers_[path] = std::move(raw); }
    void AnswerOk(const std::string& path, const std::string& body,
                  const std::string& type = "image/gif") {
        Answer(path, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    void Redirect(const std::string& path, const std::string& location) {
        Answer(path,
               "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    }
    // Paths requested so far, in order.
    [[nodiscard]] const std::vector<std::string>& Requests() const { return requests_; }

private:
    void Accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto buffer = std::make_shared<std::string>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                const QByteArray bytes = socket->readAll();
                buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
                for (std::size_t end; (end = buffer->find("\r\n\r\n")) != std::string::npos;) {
                    const std::size_t first = buffer->find(' ');
                    const std::size_t second = buffer->find(' ', first + 1);
                    const std::string path = buffer->substr(first + 1, second - first - 1);
                    buffer->erase(0, end + 4);
                    requests_.push_back(path);
                    const auto found = answers_.find(path);
                    if (found == answers_.end()) return;  // never answers
                    const std::string& raw = found->second;
                    socket->write(raw.data(), static_cast<qint64>(raw.size()));
                    if (raw.find("Connection: close") != std::string::npos) {
                        socket->disconnectFromHost();
                        return;
                    }
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QTcpServer server_;
    std::map<std::string, std::string> answers_;
    std::vector<std::string> requests_;
};

}  // namespace gatemoor::test
