#include "network/VornClientSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "network/LSPTables.h"
#include "tls/TlsEngine.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

// Bytes taken from the network ahead of what the reader has asked for.
constexpr qint64 kReadBufferBytes = 256 * 1024;
// Attempts of a Connect are limited to Timeout, or to this when Timeout spread over the
// attempts would leave less than kShortAttemptMs to each.
constexpr int kLongAttemptMs = 10000;
constexpr int kShortAttemptMs = 5000;
constexpr int kReadSliceMs = 100;
constexpr std::size_t kWriteBlockBytes = 1024;
// Consumed bytes at the front of the receive buffer are dropped once there are this many.
constexpr std::size_t kCompactBytes = 64 * 1024;

std::string Text(const QString& text) {
    return text.toStdString();
}

}  // namespace

void TVornAbstractClientSocket::DoDisconnect(TVornAbstractClientSocket& sender) {
    if (onDisconnect_) onDisconnect_(sender);
}

void TVornAbstractClientSocket::ReportError(const std::string& text) {
    if (onError_) onError_(*this, text);
}

// --- TIndyClientSocket ------------------------------------------------------------------

struct TIndyClientSocket::Attempts {
    std::function<void(bool)> done;
    int attempt = 1;
    int perAttemptMs = 0;
    QElapsedTimer clock;
    std::string failure;
};

TIndyClientSocket::TIndyClientSocket(std::string name)
    : TVornAbstractClientSocket(std::move(name)), context_(std::make_unique<QObject>()) {
    // A worker thread gets an event dispatcher, so that the socket's notifiers have a
    // home; its waits do not need a running loop.
    if (!IsMainThread()) QEventLoop ensureDispatcher;
    watchdog_ = new QTimer(context_.get());
    watchdog_->setInterval(kWatchdogMs);
    QObject::connect(watchdog_, &QTimer::timeout, context_.get(), [this] {
        if (GetOnDisconnect() && !Connected()) DoDisconnect(*this);
    });
    ReplaceClient();
}

TIndyClientSocket::~TIndyClientSocket() {
    connecting_.reset();
    if (client_ != nullptr) {
        QObject::disconnect(client_, nullptr, nullptr, nullptr);
        client_->abort();
    }
    // context_ frees the socket and the timers.
}

IpAddress TIndyClientSocket::HostAddress() {
    return ResolveHost(host_, 5000);
}

bool TIndyClientSocket::IsOpen() const {
    return client_ != nullptr && client_->state() == QAbstractSocket::ConnectedState;
}

void TIndyClientSocket::ReplaceClient() {
    if (client_ != nullptr) {
        QObject::disconnect(client_, nullptr, nullptr, nullptr);
        client_->abort();
        // On the main thread it may be the one whose signal is being handled right now;
        // a worker handles no events, so it goes at once.
        if (IsMainThread())
            client_->deleteLater();
        else
            delete client_;
    }
    client_ = new QTcpSocket(context_.get());
    tls_ = nullptr;  // a new connection starts in the clear
    onTlsChanged_ = {};
    client_->setReadBufferSize(kReadBufferBytes);
    // Each command goes out at once, not after the acknowledgement of the one before.
    client_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    received_.clear();
    readPos_ = scanPos_ = 0;
    carry_.clear();
    QObject::connect(client_, &QTcpSocket::readyRead, context_.get(), [this] {
        // A handshake goes on as its bytes arrive; after it, bytes are decrypted as
        // they are read, so that a reader that stops holds the server back.
        if (tls_ != nullptr && !tls_->Secure()) TakeInReceived();
        NoticeTlsState();
        if (onReadyRead_) onReadyRead_(*this);
    });
    QObject::connect(client_, &QTcpSocket::disconnected, context_.get(), [this] {
        if (!disconnectFired_) DoDisconnect(*this);
    });
}

void TIndyClientSocket::DoDisconnect(TVornAbstractClientSocket& sender) {
    StartWatchdog(false);
    if (disconnectFired_) return;
    disconnectFired_ = true;
    TVornAbstractClientSocket::DoDisconnect(sender);
}

void TIndyClientSocket::StartWatchdog(bool on) {
    // The watchdog needs a running event loop, which only the main thread has.
    if (on && IsMainThread())
        watchdog_->start();
    else
        watchdog_->stop();
}

void TIndyClientSocket::Announce(bool connecting) {
    if (port_ != 110) return;
    const IpAddress address = HostAddress();
    if (connecting)
        GlobalSetOutgoingPOPConnection(address);
    else
        GlobalClearOutgoingPOPConnection(address);
}

// --- connecting ---------------------------------------------------------------------------

bool TIndyClientSocket::WaitForConnected(int limitMs) {
    if (!IsMainThread()) return client_->waitForConnected(limitMs);
    // The main thread keeps handling its events while it waits.
    if (client_->state() == QAbstractSocket::ConnectingState ||
        client_->state() == QAbstractSocket::HostLookupState) {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(client_, &QTcpSocket::connected, &loop, &QEventLoop::quit);
        QObject::connect(client_, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
        limit.start(limitMs);
        loop.exec();
    }
    return IsOpen();
}

namespace {

// The address to connect to: a dotted text as it is (0.0.0.0 included), a name looked up.
bool TargetAddress(const std::string& host, IpAddress resolved, QHostAddress& target,
                   std::string& failure) {
    if (IsDottedAddress(host)) {
        target = QHostAddress(ntohl(TextToAddress(host)));
        return true;
    }
    if (resolved == 0) {
        failure = "Host not found: " + host;
        return false;
    }
    target = QHostAddress(ntohl(resolved));
    return true;
}

}  // namespace

bool TIndyClientSocket::Connect() {
    if (port_ == 0) return false;
    Announce(true);
    const int timeout = GetTimeout();
    const int perAttempt =
        timeout / std::max(MaxAttempts(), 1) < kShortAttemptMs ? kLongAttemptMs : timeout;
    QElapsedTimer clock;
    clock.start();
    int attempt = 1;
    bool connected = false;
    std::string failure;
    do {
        (void)ProcessMessagesInMainThread();
        QHostAddress target;
        if (TargetAddress(host_, IsDottedAddress(host_) ? 0 : HostAddress(), target, failure)) {
            client_->connectToHost(target, static_cast<quint16>(port_));
            connected = WaitForConnected(perAttempt);
            if (!connected) failure = Text(client_->errorString());
        }
        (void)ProcessMessagesInMainThread();
        if (!connected) {
            ++attempt;
            ReplaceClient();
        }
    } while (!connected && attempt <= MaxAttempts() && clock.elapsed() <= timeout);
    if (!connected) ReportError("TIndyClientSocket.Connect excepted with " + failure);
    Announce(false);
    if (connected) disconnectFired_ = false;
    StartWatchdog(connected);
    return connected;
}

void TIndyClientSocket::BeginConnect(std::function<void(bool connected)> done) {
    auto attempts = std::make_shared<Attempts>();
    attempts->done = std::move(done);
    connecting_ = attempts;
    if (port_ == 0) {
        QTimer::singleShot(0, context_.get(), [this, attempts] {
            if (connecting_ != attempts) return;
            connecting_.reset();
            attempts->done(false);
        });
        return;
    }
    Announce(true);
    const int timeout = GetTimeout();
    attempts->perAttemptMs =
        timeout / std::max(MaxAttempts(), 1) < kShortAttemptMs ? kLongAttemptMs : timeout;
    attempts->clock.start();
    StartAttempt(attempts);
}

void TIndyClientSocket::StartAttempt(const std::shared_ptr<Attempts>& attempts) {
    QHostAddress target;
    std::string failure;
    if (!TargetAddress(host_, IsDottedAddress(host_) ? 0 : HostAddress(), target, failure)) {
        // Reported from the event loop, as every other outcome.
        QTimer::singleShot(0, context_.get(), [this, attempts, failure] {
            if (connecting_ == attempts) AttemptFailed(attempts, failure);
        });
        return;
    }
    QTcpSocket* socket = client_;
    const int attempt = attempts->attempt;
    QObject::connect(socket, &QTcpSocket::connected, context_.get(), [this, attempts, socket] {
        if (connecting_ == attempts && client_ == socket) FinishConnect(attempts, true);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, context_.get(),
                     [this, attempts, socket](QAbstractSocket::SocketError) {
                         if (connecting_ == attempts && client_ == socket)
                             AttemptFailed(attempts, Text(socket->errorString()));
                     });
    QTimer::singleShot(attempts->perAttemptMs, context_.get(), [this, attempts, attempt] {
        if (connecting_ == attempts && attempts->attempt == attempt)
            AttemptFailed(attempts, "Connect timed out.");
    });
    socket->connectToHost(target, static_cast<quint16>(port_));
}

void TIndyClientSocket::AttemptFailed(const std::shared_ptr<Attempts>& attempts,
                                      const std::string& reason) {
    attempts->failure = reason;
    ++attempts->attempt;
    ReplaceClient();
    if (attempts->attempt <= MaxAttempts() && attempts->clock.elapsed() <= GetTimeout()) {
        QTimer::singleShot(0, context_.get(), [this, attempts] {
            if (connecting_ == attempts) StartAttempt(attempts);
        });
        return;
    }
    FinishConnect(attempts, false);
}

void TIndyClientSocket::FinishConnect(const std::shared_ptr<Attempts>& attempts, bool connected) {
    connecting_.reset();
    if (!connected) ReportError("TIndyClientSocket.Connect excepted with " + attempts->failure);
    Announce(false);
    if (connected) disconnectFired_ = false;
    StartWatchdog(connected);
    attempts->done(connected);
}

bool TIndyClientSocket::Connected() {
    if (!IsOpen()) return false;
    // Without a running event loop nothing else takes in waiting bytes or notices that
    // the peer has gone.
    if (!IsMainThread()) (void)client_->waitForReadyRead(0);
    return IsOpen();
}

bool TIndyClientSocket::Close() {
    if (!IsOpen()) return true;
    if (tls_ != nullptr && tls_->Secure()) {
        tls_->Shutdown();
        FlushTls();
    }
    client_->flush();
    client_->disconnectFromHost();
    if (!IsMainThread() && client_->state() != QAbstractSocket::UnconnectedState)
        (void)client_->waitForDisconnected(std::min(GetTimeout(), 1000));
    DoDisconnect(*this);
    return true;
}

// --- reading ------------------------------------------------------------------------------

void TIndyClientSocket::TakeInReceived() {
    if (readPos_ >= kCompactBytes && readPos_ * 2 >= received_.size()) {
        received_.erase(0, readPos_);
        scanPos_ -= std::min(scanPos_, readPos_);
        readPos_ = 0;
    }
    const QByteArray bytes = client_->readAll();
    if (tls_ == nullptr) {
        received_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        return;
    }
    if (bytes.isEmpty()) return;
    tls_->Receive(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                  received_);
    FlushTls();
}

bool TIndyClientSocket::StartTls(tls::TTlsEngine* engine, TNotifyEvent changed) {
    if (engine == nullptr || tls_ != nullptr || !IsOpen()) return false;
    // Whatever arrived after the last line read belongs to the session.
    std::string early = carry_;
    early.append(received_, readPos_, std::string::npos);
    carry_.clear();
    received_.clear();
    readPos_ = scanPos_ = 0;
    tls_ = engine;
    onTlsChanged_ = std::move(changed);
    tlsStateSeen_ = static_cast<int>(engine->State());
    engine->Start();
    if (!early.empty()) engine->Receive(early, received_);
    FlushTls();
    if (client_->bytesAvailable() > 0) TakeInReceived();
    // Reported from the event loop, as every later change.
    QTimer::singleShot(0, context_.get(), [this] { NoticeTlsState(); });
    return true;
}

void TIndyClientSocket::FlushTls() {
    std::string cipher;
    tls_->TakeOutgoing(cipher);
    if (!cipher.empty()) (void)WriteToSocket(cipher, "WriteData excepted with");
}

void TIndyClientSocket::NoticeTlsState() {
    if (tls_ == nullptr) return;
    const int state = static_cast<int>(tls_->State());
    if (state == tlsStateSeen_) return;
    tlsStateSeen_ = state;
    if (onTlsChanged_) onTlsChanged_(*this);
}

bool TIndyClientSocket::TryReadln(std::string& line) {
    for (;;) {
        const std::size_t at = received_.find("\r\n", std::max(scanPos_, readPos_));
        if (at != std::string::npos) {
            line.assign(carry_);
            line.append(received_, readPos_, at - readPos_);
            carry_.clear();
            readPos_ = scanPos_ = at + 2;
            if (readPos_ == received_.size()) {
                received_.clear();
                readPos_ = scanPos_ = 0;
            }
            return true;
        }
        // A CR at the end may meet its LF in the next bytes.
        scanPos_ = received_.empty() ? 0 : received_.size() - 1;
        if (received_.size() - readPos_ > maxLineLength_) {
            // The front of an over-long line waits aside, so the buffer stays small.
            const std::size_t keep = received_.back() == '\r' ? 1 : 0;
            carry_.append(received_, readPos_, received_.size() - readPos_ - keep);
            received_.erase(0, received_.size() - keep);
            readPos_ = scanPos_ = 0;
        }
        if (client_ == nullptr || client_->bytesAvailable() == 0) return false;
        TakeInReceived();
    }
}

bool TIndyClientSocket::Readln(std::string& line) {
    line.clear();
    int elapsed = 0;
    for (;;) {
        (void)ProcessMessagesInMainThread();
        if (GetTimeout() < elapsed) {
            if (GetTimeout() > kReadSliceMs) ReportError("Readln Timed Out.");
            lastReadTimedOut_ = true;
            return false;
        }
        elapsed += kReadSliceMs;
        if (TryReadln(line)) {
            lastReadTimedOut_ = false;
            return true;
        }
        if (!IsOpen() && client_->bytesAvailable() == 0) {
            ReportError("Readln excepted with Connection Closed Gracefully.");
            return false;
        }
        (void)client_->waitForReadyRead(kReadSliceMs);
    }
}

bool TIndyClientSocket::ReadData(std::string& stream) {
    const std::size_t before = stream.size();
    stream += carry_;
    stream.append(received_, readPos_, std::string::npos);
    carry_.clear();
    received_.clear();
    readPos_ = scanPos_ = 0;
    if (client_->bytesAvailable() == 0 && IsOpen()) (void)client_->waitForReadyRead(1);
    TakeInReceived();
    stream += received_;
    received_.clear();
    return stream.size() > before;
}

std::size_t TIndyClientSocket::BytesReceived() const {
    // Under TLS the socket's bytes are records: what they hold is known once decrypted.
    return carry_.size() + (received_.size() - readPos_) +
           static_cast<std::size_t>(client_ != nullptr ? client_->bytesAvailable() : 0);
}

// --- writing ------------------------------------------------------------------------------

bool TIndyClientSocket::WriteBytes(std::string_view bytes, const char* operation) {
    if (tls_ == nullptr) return WriteToSocket(bytes, operation);
    if (!IsOpen() || !tls_->Send(bytes)) {
        ReportError(std::string(operation) + (IsOpen() ? tls_->FailureReason() : "Not Connected."));
        return false;
    }
    FlushTls();
    return true;
}

bool TIndyClientSocket::WriteToSocket(std::string_view bytes, const char* operation) {
    if (!IsOpen()) {
        ReportError(std::string(operation) + "Not Connected.");
        return false;
    }
    // Straight to the network while Qt holds nothing back (so the order stays): a write
    // the kernel takes whole never switches Qt's write notifier on and off, which costs
    // the event loop two wake-ups. What it does not take, Qt sends on, and a failure is
    // Qt's to find and report as before.
    if (client_->bytesToWrite() == 0) {
        const auto fd = static_cast<int>(client_->socketDescriptor());
        while (!bytes.empty()) {
            const ssize_t sent =
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (bytes.empty()) return true;
    }
    if (client_->write(bytes.data(), static_cast<qint64>(bytes.size())) < 0) {
        ReportError(std::string(operation) + Text(client_->errorString()));
        return false;
    }
    if (IsMainThread()) {
        client_->flush();  // as much as the network takes now; the event loop does the rest
        return true;
    }
    QElapsedTimer clock;
    clock.start();
    while (client_->bytesToWrite() > 0) {
        if (clock.elapsed() > std::max(GetTimeout(), kReadSliceMs) ||
            !client_->waitForBytesWritten(kReadSliceMs)) {
            if (client_->bytesToWrite() == 0) break;
            if (!IsOpen() || clock.elapsed() > std::max(GetTimeout(), kReadSliceMs)) {
                ReportError(std::string(operation) + Text(client_->errorString()));
                return false;
            }
        }
    }
    return true;
}

bool TIndyClientSocket::WriteLn(std::string_view line) {
    std::string bytes(line);
    bytes += "\r\n";
    return WriteBytes(bytes, "WriteLn excepted with ");
}

bool TIndyClientSocket::WriteRaw(std::string_view bytes) {
    return WriteBytes(bytes, "WriteData excepted with");
}

bool TIndyClientSocket::WriteData(std::istream& stream, const TProgressEvent& progress,
                                  void* progressData) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    const long long size = static_cast<long long>(stream.tellg());
    stream.seekg(0, std::ios::beg);
    if (size < 0 || !stream) {
        ReportError("WriteData excepted withthe stream cannot be read");
        return false;
    }
    long long sent = 0;
    std::vector<char> block(kWriteBlockBytes);
    while (sent < size) {
        (void)ProcessMessagesInMainThread();
        if (ReportProgress({}, -1, -1)) return false;
        const auto count =
            static_cast<std::streamsize>(std::min<long long>(size - sent, kWriteBlockBytes));
        if (!stream.read(block.data(), count)) {
            ReportError("WriteData excepted withthe stream cannot be read");
            return false;
        }
        if (!WriteBytes(std::string_view(block.data(), static_cast<std::size_t>(count)),
                        "WriteData excepted with"))
            return false;
        sent += count;
        if (progress)
            progress(progressData,
                     "wrote " + std::to_string(sent) + " of " + std::to_string(size) + " bytes",
                     sent, size);
    }
    return true;
}

long long TIndyClientSocket::BytesToWrite() const {
    return client_ != nullptr ? client_->bytesToWrite() : 0;
}

}  // namespace gatemoor
