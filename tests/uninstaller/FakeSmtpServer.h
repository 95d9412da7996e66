// A small mail server on 127.0.0.1 with a port of its own for the window and end-to-end
// tests: it accepts every command, keeps each message's lines (dot-stuffing undone) and
// the commands it was sent. The exact conversation is tested in SurveyMailTest.
#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

namespace gatemoor::test {

class FakeSmtpServer {
public:
    FakeSmtpServer() {
        server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) Serve(socket);
        });
    }
    [[nodiscard]] int Port() const { return server_.serverPort(); }
    // Holds the greeting of the next connections until Release().
    void HoldGreeting() { hold_ = true; }
    void Release() {
        hold_ = false;
        for (const QPointer<QTcpSocket>& socket : waiting_)
            if (socket) Say(socket, "220 fake ESMTP");
        waiting_.clear();
    }

    int connections = 0;
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> messages;

private:
    static void Say(QTcpSocket* socket, const std::string& line) {
        const std::string bytes = line + "\r\n";
        socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    struct Session {
        std::string buffer;
        bool inData = false;
    };

    void Serve(QTcpSocket* socket) {
        ++connections;
        sessions_.push_back(std::make_unique<Session>());
        Session* session = sessions_.back().get();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, session] {
            const QByteArray bytes = socket->readAll();
            session->buffer.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            for (std::size_t end; (end = session->buffer.find("\r\n")) != std::string::npos;) {
                std::string line = session->buffer.substr(0, end);
                session->buffer.erase(0, end + 2);
                if (session->inData) {
                    if (line == ".") {
                        session->inData = false;
                        Say(socket, "250 2.0.0 Ok: queued");
                        continue;
                    }
                    if (line.starts_with(".")) line.erase(0, 1);
                    messages.back().push_back(line);
                    continue;
                }
                commands.push_back(line);
                if (line == "Data") {
                    session->inData = true;
                    messages.emplace_back();
                    Say(socket, "354 End data with <CR><LF>.<CR><LF>");
                } else if (line == "Quit") {
                    Say(socket, "221 Bye");
                    socket->disconnectFromHost();
                    return;
                } else {
                    Say(socket, "250 Ok");
                }
            }
        });
        if (hold_)
            waiting_.push_back(socket);
        else
            Say(socket, "220 fake ESMTP");
    }

    // Declared before the server, so the connections (its children) go first.
    std::vector<std::unique_ptr<Session>> sessions_;
    QTcpServer server_;
    bool hold_ = false;
    std::vector<QPointer<QTcpSocket>> waiting_;
};

}  // namespace gatemoor::test
