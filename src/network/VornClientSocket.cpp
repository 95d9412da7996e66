#include "network/VornClientSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "network/LSPTables.h"
#include "network/StreamSocket.h"
#include "tls/TlsEngine.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

// Bytes taken from the network ahead of what the reader has asked for: past this the
// socket stops reading, and the server is held back by the network.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
// Attempts of a Connect are limited to Timeout, or to this when Timeout spread over the
// attempts would leave less than kShortAttemptMs to each.
constexpr int kLongAttemptMs = 10000;
constexpr int kShortAttemptMs = 5000;
constexpr int kReadSliceMs = 100;
// A connect waited for on the main thread lets its events run this often.
constexpr int kConnectSliceMs = 10;
constexpr std::size_t kWriteBlockBytes = 1024;
// Consumed bytes at the front of the receive buffer are dropped once there are this many.
constexpr std::size_t kCompactBytes = 64 * 1024;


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
    : TVornAbstractClientSocket(std::move(name)),
      context_(std::make_unique<QObject>()),
      client_(std::make_unique<TStreamSocket>()) {
    // A worker thread gets an event dispatcher, so that the socket's notifiers have a
    // home; its waits do not need a running loop.
    if (!IsMainThread()) QEventLoop ensureDispatcher;
    watchdog_ = new QTimer(context_.get());
    watchdog_->setInterval(kWatchdogMs);
    QObject::connect(watchdog_, &QTimer::timeout, context_.get(), [this] {
        if (GetOnDisconnect() && !Connected()) DoDisconnect(*this);
    });
    TStreamSocket::THandlers handlers;
    handlers.received = [this](std::string_view bytes) {
        OnBytes(bytes);
        NoticeTlsState();
        if (onReadyRead_) onReadyRead_(*this);
    };
    handlers.disconnected = [this] {
        if (!disconnectFired_) DoDisconnect(*this);
    };
    // The attempt is held by a copy: finishing it lets go of connecting_.
    handlers.connected = [this] {
        if (const std::shared_ptr<Attempts> attempts = connecting_) FinishConnect(attempts, true);
    };
    handlers.failed = [this](int) {
        // Only a connect's failure is news here; a failed read or send ends the
        // connection, and its end is reported as such.
        const std::shared_ptr<Attempts> attempts = connecting_;
        if (attempts && client_->State() == TStreamSocket::TState::Connecting)
            AttemptFailed(attempts, client_->ErrorText());
    };
    client_->SetHandlers(std::move(handlers));
}

TIndyClientSocket::~TIndyClientSocket() {
    connecting_.reset();
    client_->SetHandlers({});
    client_->Reset();
    // context_ frees the timers.
}

IpAddress TIndyClientSocket::HostAddress() {
    return ResolveHost(host_, 5000);
}

bool TIndyClientSocket::IsOpen() const {
    return client_->IsConnected();
}

void TIndyClientSocket::ReplaceClient() {
    // The next attempt starts on a fresh descriptor, in the clear, with nothing received.
    client_->Reset();
    client_->SetReading(true);
    tls_ = nullptr;
    onTlsChanged_ = {};
    received_.clear();
    readPos_ = scanPos_ = 0;
    carry_.clear();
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
    QElapsedTimer clock;
    clock.start();
    while (client_->State() == TStreamSocket::TState::Connecting) {
        const int left = limitMs - static_cast<int>(clock.elapsed());
        if (left <= 0) break;
        if (!IsMainThread()) {
            (void)client_->WaitForConnected(left);
            continue;
        }
        // The main thread keeps handling its events while it waits.
        (void)ProcessMessagesInMainThread();
        if (client_->State() != TStreamSocket::TState::Connecting) break;
        (void)client_->WaitForConnected(std::min(left, kConnectSliceMs));
    }
    return IsOpen();
}

namespace {

// The address to connect to (network order): a dotted text as it is (0.0.0.0
// included), a name looked up.
bool TargetAddress(const std::string& host, IpAddress resolved, IpAddress& target,
                   std::string& failure) {
    if (IsDottedAddress(host)) {
        target = TextToAddress(host);
        return true;
    }
    if (resolved == 0) {
        failure = "Host not found: " + host;
        return false;
    }
    target = resolved;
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
        IpAddress target = 0;
        if (TargetAddress(host_, IsDottedAddress(host_) ? 0 : HostAddress(), target, failure)) {
            client_->ConnectTo(MakeSockAddr(target, static_cast<std::uint16_t>(port_)),
                               perAttempt);
            connected = WaitForConnected(perAttempt);
            if (!connected)
                failure = client_->State() == TStreamSocket::TState::Connecting
                              ? "Connect timed out."
                              : client_->ErrorText();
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
    IpAddress target = 0;
    std::string failure;
    if (!TargetAddress(host_, IsDottedAddress(host_) ? 0 : HostAddress(), target, failure)) {
        // Reported from the event loop, as every other outcome.
        QTimer::singleShot(0, context_.get(), [this, attempts, failure] {
            if (connecting_ == attempts) AttemptFailed(attempts, failure);
        });
        return;
    }
    // The outcome comes from the socket (connected or failed), its deadline included.
    client_->ConnectTo(MakeSockAddr(target, static_cast<std::uint16_t>(port_)),
                       attempts->perAttemptMs);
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
    if (!IsMainThread()) (void)client_->WaitForReadable(0);
    return IsOpen();
}

bool TIndyClientSocket::Close() {
    if (!IsOpen()) return true;
    if (tls_ != nullptr && tls_->Secure()) {
        tls_->Shutdown();
        FlushTls();
    }
    client_->DisconnectFromHost();
    if (!IsMainThread()) {
        QElapsedTimer clock;
        clock.start();
        const int limit = std::min(GetTimeout(), 1000);
        while (client_->State() == TStreamSocket::TState::Closing && clock.elapsed() < limit)
            (void)client_->WaitForBytesWritten(limit - static_cast<int>(clock.elapsed()));
    }
    DoDisconnect(*this);
    return true;
}

// --- reading ------------------------------------------------------------------------------

void TIndyClientSocket::OnBytes(std::string_view bytes) {
    if (readPos_ >= kCompactBytes && readPos_ * 2 >= received_.size()) {
        received_.erase(0, readPos_);
        scanPos_ -= std::min(scanPos_, readPos_);
        readPos_ = 0;
    }
    if (tls_ == nullptr) {
        received_.append(bytes);
    } else {
        tls_->Receive(bytes, received_);
        FlushTls();
    }
    // A reader that stops holds the server back: past the read-ahead nothing more is
    // taken from the network until the reader has caught up.
    if (received_.size() - readPos_ > kReadAheadBytes) client_->SetReading(false);
}

void TIndyClientSocket::ResumeReading() {
    if (!client_->Reading() && received_.size() - readPos_ <= kReadAheadBytes)
        client_->SetReading(true);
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
    ResumeReading();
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
        ResumeReading();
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
    ResumeReading();
    return false;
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
        if (!IsOpen()) {
            ReportError("Readln excepted with Connection Closed Gracefully.");
            return false;
        }
        (void)client_->WaitForReadable(kReadSliceMs);
    }
}

bool TIndyClientSocket::ReadData(std::string& stream) {
    const std::size_t before = stream.size();
    stream += carry_;
    stream.append(received_, readPos_, std::string::npos);
    carry_.clear();
    received_.clear();
    readPos_ = scanPos_ = 0;
    ResumeReading();  // everything received is taken: the peer may send again
    if (stream.size() == before && IsOpen()) {
        (void)client_->WaitForReadable(1);
        stream += received_;
        received_.clear();
    }
    return stream.size() > before;
}

std::size_t TIndyClientSocket::BytesReceived() const {
    // Under TLS the socket's bytes are records: what they hold is known once decrypted.
    return carry_.size() + (received_.size() - readPos_);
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
    // Straight to the network; what the kernel does not take the socket sends on as the
    // server takes it (from the event loop on the main thread, waited for elsewhere).
    if (client_->Write(bytes) < 0) {
        ReportError(std::string(operation) + TStreamSocket::TextOf(errno));
        return false;
    }
    if (IsMainThread()) return true;
    QElapsedTimer clock;
    clock.start();
    while (client_->BytesToWrite() > 0) {
        if (clock.elapsed() > std::max(GetTimeout(), kReadSliceMs) ||
            !client_->WaitForBytesWritten(kReadSliceMs)) {
            if (client_->BytesToWrite() == 0) break;
            if (!IsOpen() || clock.elapsed() > std::max(GetTimeout(), kReadSliceMs)) {
                ReportError(std::string(operation) +
                            (client_->Error() != 0 ? client_->ErrorText()
                                                   : std::string("Socket operation timed out")));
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
    return static_cast<long long>(client_->BytesToWrite());
}

}  // namespace gatemoor
