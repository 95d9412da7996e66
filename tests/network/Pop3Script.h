// Scripted conversations on loopback for the socket server and proxy tests: a fake POP3
// server and a fake mail program, each working through a script of "S:"/"C:" steps, with
// every wait bounded.
//
// Steps (the same script serves both sides; each side sends its own steps and expects the
// other side's):
//   "S: text"   the server sends text and CR LF; the client expects exactly that
//   "C: text"   the client sends text and CR LF; the server expects exactly that
//   "S= bytes"  / "C= bytes"  the same without a line end (raw bytes)
//   "S closes"  the server closes; the client expects its connection to be closed
//   "C closes"  the client closes; the server expects its connection to be closed
//   "--"        each side waits here until the other has reached the same "--"
//   "=="        this side waits here until the test calls Release()
// A side sends as far as it can, so a run of "C:" steps goes out in one burst, as a
// pipelining mail program sends it.
#pragma once

#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "support/EventLoopWait.h"

namespace gatemoor::test {

using Script = std::vector<std::string>;

class ScriptPeer {
public:
    enum class Role { Server, Client };

    ScriptPeer(Role role, Script script) : role_(role), script_(std::move(script)) {}
    ~ScriptPeer() {
        if (socket_) QObject::disconnect(socket_, nullptr, nullptr, nullptr);
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    void Attach(QTcpSocket* socket) {
        socket_ = socket;
        QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [this] {
            const QByteArray bytes = socket_->readAll();
            if (offset_ > 0) {  // consumed bytes are dropped in one go, not step by step
                received_.erase(0, offset_);
                offset_ = 0;
            }
            received_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            Advance();
        });
        QObject::connect(socket_, &QTcpSocket::disconnected, socket_, [this] {
            closedByPeer_ = true;
            Advance();
        });
        Advance();
    }
    void SetOther(ScriptPeer* other) { other_ = other; }
    // Lets the side go on past one "==".
    void Release() {
        ++releases_;
        Advance();
    }
    // True while the side waits at a "==".
    [[nodiscard]] bool Held() const { return next_ < script_.size() && script_[next_] == "=="; }

    [[nodiscard]] bool Done() const { return next_ >= script_.size() || !failure_.empty(); }
    [[nodiscard]] bool Finished() const { return next_ >= script_.size(); }
    [[nodiscard]] const std::string& Failure() const { return failure_; }
    // Bytes received after the last expected step.
    [[nodiscard]] std::string Unexpected() const { return received_.substr(offset_); }
    [[nodiscard]] int Barriers() const { return barriers_; }
    [[nodiscard]] QTcpSocket* Socket() const { return socket_; }

    void Advance() {
        if (socket_ == nullptr || advancing_) return;
        advancing_ = true;
        while (next_ < script_.size() && failure_.empty()) {
            const std::string& step = script_[next_];
            if (step == "==") {
                if (releases_ == 0) break;
                --releases_;
                ++next_;
                continue;
            }
            if (step == "--") {
                if (!atBarrier_) {
                    atBarrier_ = true;
                    ++barriers_;
                    if (other_ != nullptr) other_->Advance();
                }
                if (other_ == nullptr || other_->barriers_ < barriers_) break;
                atBarrier_ = false;
                ++next_;
                continue;
            }
            const bool serverStep = step[0] == 'S';
            const bool mine = serverStep == (role_ == Role::Server);
            const std::string rest = step.size() > 3 ? step.substr(3) : std::string();
            if (step.ends_with(" closes") && step.size() == 8) {
                if (mine) {
                    socket_->disconnectFromHost();
                    ++next_;
                    continue;
                }
                if (offset_ < received_.size()) {
                    failure_ = "expected the connection to close, got \"" + Unexpected() + "\"";
                    break;
                }
                if (!closedByPeer_) break;
                ++next_;
                continue;
            }
            const std::string bytes = step[1] == '=' ? rest : rest + "\r\n";
            if (mine) {
                socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
                ++next_;
                continue;
            }
            const std::size_t have = std::min(received_.size() - offset_, bytes.size());
            if (received_.compare(offset_, have, bytes, 0, have) != 0) {
                failure_ = "step " + std::to_string(next_ + 1) + ": expected \"" + bytes +
                           "\", got \"" + received_.substr(offset_, bytes.size() + 40) + "\"";
                break;
            }
            if (received_.size() - offset_ < bytes.size()) {
                if (closedByPeer_)
                    failure_ = "step " + std::to_string(next_ + 1) + ": closed before \"" + bytes +
                               "\" arrived, got \"" + Unexpected() + "\"";
                break;
            }
            offset_ += bytes.size();
            ++next_;
        }
        advancing_ = false;
    }

    // The step the side waits at, for failure messages.
    [[nodiscard]] std::string Position() const {
        return next_ < script_.size()
                   ? "at step " + std::to_string(next_ + 1) + " \"" + script_[next_] + "\""
                   : "at the end";
    }

private:
    Role role_;
    Script script_;
    std::size_t next_ = 0;
    QPointer<QTcpSocket> socket_;
    ScriptPeer* other_ = nullptr;
    std::string received_;
    std::size_t offset_ = 0;  // bytes of received_ already matched
    std::string failure_;
    bool closedByPeer_ = false;
    bool advancing_ = false;
    bool atBarrier_ = false;
    int barriers_ = 0;
    int releases_ = 0;
};

// A fake POP3 server on 127.0.0.1 with a port of its own; every connection it accepts
// plays the next script.
class FakePop3Server {
public:
    FakePop3Server() {
        server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++accepted_;
                if (next_ < peers_.size()) peers_[next_++]->Attach(socket);
            }
        });
    }
    // The script of the next connection; the peer stays owned by the server.
    ScriptPeer& Expect(Script script) {
        peers_.push_back(std::make_unique<ScriptPeer>(ScriptPeer::Role::Server, std::move(script)));
        return *peers_.back();
    }
    [[nodiscard]] quint16 Port() const { return server_.serverPort(); }
    [[nodiscard]] int Accepted() const { return accepted_; }

private:
    QTcpServer server_;
    std::vector<std::unique_ptr<ScriptPeer>> peers_;
    std::size_t next_ = 0;
    int accepted_ = 0;
};

// A fake mail program: connects (from `source` when given) and plays its script.
class FakeMailProgram {
public:
    FakeMailProgram(Script script, const QString& host, quint16 port, const QString& source = {})
        : peer_(ScriptPeer::Role::Client, std::move(script)) {
        if (!source.isEmpty()) socket_.bind(QHostAddress(source), 0);
        QObject::connect(&socket_, &QTcpSocket::connected, &socket_,
                         [this] { peer_.Attach(&socket_); });
        socket_.connectToHost(QHostAddress(host), port);
    }
    ScriptPeer& Peer() { return peer_; }

private:
    QTcpSocket socket_;
    ScriptPeer peer_;
};

// Runs the event loop until every peer is done, or `timeoutMs` have passed.
inline void RunUntilDone(const std::vector<ScriptPeer*>& peers, int timeoutMs = 10000) {
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        for (ScriptPeer* peer : peers)
            if (!peer->Done()) return;
        loop.quit();
    });
    limit.start(timeoutMs);
    check.start(5);
    loop.exec();
}

}  // namespace gatemoor::test
