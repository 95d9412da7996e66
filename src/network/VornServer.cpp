#include "network/VornServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "foundation/Application.h"
#include "foundation/Log.h"
#include "network/PeerCheck.h"
#include "platform/SystemServices.h"
#include "tls/TlsEngine.h"

namespace gatemoor {
namespace {

// Plain bytes put into one TLS record at a time (the largest a record holds).
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

constexpr std::string_view kLongLineText =
    "Line read exceding 1000 characters.  Possible buffer overflow attempt.";

// The socket error kinds that the log names.
enum SocketErrorKind { kGeneral = 0, kSend = 1, kReceive = 2 };

bool EndsWithCrLf(std::string_view text) {
    return text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
}

}  // namespace

// --- the listener -----------------------------------------------------------------------

// The listening socket and its read notifier: one accept4 a notification, the new
// socket non-blocking and closed on exec from the start (a second connection waiting
// notifies again).
class TVornServer::Listener {
public:
    explicit Listener(TVornServer& owner) : owner_(owner) {}
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] bool Listening() const { return fd_ >= 0; }
    void Open(int fd) {
        Close();
        fd_ = fd;
        socklen_t size = sizeof address_;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0)
            address_ = sockaddr_in{};
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { AcceptOne(); });
    }
    void Close() {
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int Port() const { return ntohs(address_.sin_port); }
    // The address the listener is bound to (a loopback address: SetActive takes no
    // other), the local end of every connection it takes.
    [[nodiscard]] const sockaddr_in& Address() const { return address_; }

private:
    void AcceptOne() {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = -1;
        do {
            fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Out of descriptors or memory, the connection stays waiting and the notifier
            // would fire again at once for as long as that lasts: accepting pauses a
            // while instead of spinning. (Gone before it was taken: nothing to do.)
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) PauseAccepting();
            return;
        }
        if (size != sizeof peer || peer.sin_family != AF_INET) peer = sockaddr_in{};
        owner_.Accept(fd, peer);
    }

    void PauseAccepting() {
        notifier_->setEnabled(false);
        // Tied to the notifier: a listener closed meanwhile cancels it.
        QTimer::singleShot(kAcceptPauseMs, notifier_.get(), [this] { notifier_->setEnabled(true); });
    }

    static constexpr int kAcceptPauseMs = 100;

    TVornServer& owner_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::unique_ptr<QSocketNotifier> notifier_;
};

TVornServer::TVornServer(QObject* owner)
    : QObject(owner), listener_(std::make_unique<Listener>(*this)) {
    cleanupTimer_.setInterval(1000);
    connect(&cleanupTimer_, &QTimer::timeout, this, [this] { CleanUpPendingFree(); });
    cleanupTimer_.start();
    destroyTimer_.setSingleShot(true);
    connect(&destroyTimer_, &QTimer::timeout, this, [this] { DestroyDoomed(); });
}

TVornServer::~TVornServer() {
    cleanupTimer_.stop();
    destroyTimer_.stop();
    listener_->Close();
    DestroyConnections();
}

void TVornServer::DestroyConnections() {
    // Newest first, as the platform frees a component's children.
    while (!connections_.empty()) {
        std::unique_ptr<TVornServerSpawnedSocket> spawned = std::move(connections_.back());
        connections_.pop_back();
        spawned->Dispose();
    }
    pendingFree_ = nullptr;
}

bool TVornServer::Active() const {
    return listener_->Listening();
}

int TVornServer::OpenListeningSocket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw EVornServerListen(std::string("socket: ") + std::strerror(errno));
    auto fail = [fd](const std::string& what) {
        const int error = errno;
        ::close(fd);
        throw EVornServerListen(what + ": " + std::strerror(error));
    };
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
    // Nothing from the network may reach the listener: it takes 127.0.0.1 alone. The
    // redirection binds a mail program's side to the 127.66.x.y address it hands out and
    // connects here, so that address arrives as the peer.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("port " + std::to_string(port));
    if (::listen(fd, kListenBacklog) != 0) fail("listen on port " + std::to_string(port));
    return fd;
}

void TVornServer::SetActive(bool active) {
    if (active == Active()) return;
    if (!active) {
        listener_->Close();
        return;
    }
    if (port_ < 0 || port_ > 65535)
        throw EVornServerListen("no such port " + std::to_string(port_));
    const int fd = OpenListeningSocket(port_);
    // Accepted sockets take the listener's options: lines go out as soon as they are
    // complete, without waiting for the peer's acknowledgement of the previous one (its
    // delayed-ACK time on every answer).
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    listener_->Open(fd);
    // Whatever made the socket, a listener that the network could reach is never used.
    if ((ntohl(listener_->Address().sin_addr.s_addr) >> 24) != 127) {
        listener_->Close();
        throw EVornServerListen("port " + std::to_string(port_) + ": not bound to the loopback interface");
    }
    port_ = listener_->Port();
}

std::vector<TVornServerSpawnedSocket*> TVornServer::Connections() const {
    std::vector<TVornServerSpawnedSocket*> list;
    for (const auto& spawned : connections_)
        list.push_back(spawned.get());
    return list;
}

void TVornServer::Accept(int descriptor, const sockaddr_in& peer) {
    // Another user's program gets nothing of the proxy, not even its greeting.
    const TPeerVerdict verdict = peer.sin_family == AF_INET
                                     ? CheckLocalPeer(peer, listener_->Address(), transcriptFileName_)
                                     : CheckLocalPeer(descriptor, transcriptFileName_);
    if (verdict == TPeerVerdict::Refuse) {
        ::close(descriptor);
        return;
    }
    auto socket = std::make_unique<TStreamSocket>();
    // The listener is bound to one loopback address: the local end of every connection.
    socket->Adopt(descriptor, peer, listener_->Address());
    // Until a connection object takes it over, the socket is closed with `socket`.
    std::unique_ptr<TVornServerSpawnedSocket> spawned;
    try {
        spawned = CreateConnection(std::move(socket));
    } catch (...) {
        spawned.reset();
    }
    if (!spawned) return;
    TVornServerSpawnedSocket* raw = spawned.get();
    connections_.push_back(std::move(spawned));
    try {
        raw->Start();
    } catch (const std::exception& error) {
        raw->Log(std::string("Error while starting the connection: ") + error.what(), 10, true);
        raw->CloseConnection();
    } catch (...) {
        raw->Log("Error while starting the connection", 10, true);
        raw->CloseConnection();
    }
}

void TVornServer::ScheduleDestroy(std::uint32_t serial) {
    // A timer of the server's, not a posted call: starting a timer wakes nothing, a
    // posted call wakes the event loop through its eventfd.
    doomed_.push_back(serial);
    if (!destroyTimer_.isActive()) destroyTimer_.start(0);
}

void TVornServer::DestroyDoomed() {
    std::vector<std::uint32_t> serials;
    serials.swap(doomed_);
    for (const std::uint32_t serial : serials)
        Destroy(serial);
}

void TVornServer::Destroy(std::uint32_t serial) {
    auto found = std::find_if(connections_.begin(), connections_.end(), [serial](const auto& c) {
        return c->Serial() == static_cast<std::int64_t>(serial);
    });
    if (found == connections_.end()) return;
    std::unique_ptr<TVornServerSpawnedSocket> spawned = std::move(*found);
    connections_.erase(found);
    spawned->Dispose();
}

void TVornServer::SetPendingFree(TVornServerSpawnedSocket* spawned) {
    // The slot holds one object; one already waiting there is not forgotten but freed.
    if (pendingFree_ != nullptr && pendingFree_ != spawned)
        ScheduleDestroy(static_cast<std::uint32_t>(pendingFree_->Serial()));
    pendingFree_ = spawned;
}

void TVornServer::CleanUpPendingFree() {
    if (pendingFree_ == nullptr) return;
    const auto serial = static_cast<std::uint32_t>(pendingFree_->Serial());
    pendingFree_ = nullptr;
    Destroy(serial);
}

// --- one connection ---------------------------------------------------------------------

TVornServerSpawnedSocket::TVornServerSpawnedSocket(TVornServer& server,
                                                   std::unique_ptr<TStreamSocket>&& socket)
    : server_(server), socket_(std::move(socket)) {
    serial_ = server_.TakeSerial();
    idleTimer_.setInterval(kIdleTickMs);
    connect(&idleTimer_, &QTimer::timeout, this, [this] {
        try {
            IdleTick();
        } catch (...) {
        }
    });
    idleTimer_.start();
    stallTimer_.setSingleShot(true);
    connect(&stallTimer_, &QTimer::timeout, this, [this] {
        try {
            if (closeRequested_) {
                // A close waits for the output, and the peer takes none: give up on it.
                output_.Clear();
                wire_.clear();
                wirePos_ = 0;
                socket_->Abort();
            } else {
                DoTimeOut();
            }
        } catch (...) {
        }
    });

    if (socket_->IsConnected()) {
        peerAddress_ = socket_->PeerAddress();
        localAddress_ = socket_->LocalAddress();
    }
    peerIp_ = SockAddrText(peerAddress_);
    server_.peers_.push_back(SockAddrIp(peerAddress_));

    TStreamSocket::THandlers handlers;
    handlers.received = [this](std::string_view bytes) { OnReceived(bytes); };
    handlers.disconnected = [this] { OnDisconnected(); };
    handlers.written = [this] { OnBytesWritten(); };
    handlers.failed = [this](int error) { OnSocketError(error); };
    socket_->SetHandlers(std::move(handlers));

    Log("User connected. IP = " + peerIp_ + "TID = " + std::to_string(platform::CurrentThreadId()),
        8, false);
}

TVornServerSpawnedSocket::~TVornServerSpawnedSocket() {
    // Normally Dispose ran first, while the object was whole. Without it (a subclass
    // constructor that raised) only the server's bookkeeping is undone: no virtual call
    // can reach the subclass any more.
    if (disposed_) return;
    disposed_ = true;
    destroying_ = true;
    auto& peers = server_.peers_;
    const auto found = std::find(peers.begin(), peers.end(), SockAddrIp(peerAddress_));
    if (found != peers.end()) peers.erase(found);
    if (server_.pendingFree_ == this) server_.pendingFree_ = nullptr;
    socket_->SetHandlers({});
}

const std::string& TVornServerSpawnedSocket::ServiceName() {
    if (serviceName_.empty()) serviceName_ = server_.TranscriptFileName();
    return serviceName_;
}

void TVornServerSpawnedSocket::Log(std::string_view text, std::uint8_t detail, bool error) {
    const std::string line(text);
    try {
        if (server_.OnLog() && !server_.OnLog()(server_, this, line, detail, error)) return;
        WriteLog(ServiceName(), "(" + std::to_string(serial_) + ") " + line, detail, error);
    } catch (...) {
        // The log is never a reason for a connection to fail.
    }
}

// --- receiving ----------------------------------------------------------------------------

void TVornServerSpawnedSocket::OnReceived(std::string_view bytes) {
    if (destroying_) return;
    try {
        idleTimer_.stop();
        idleMs_ = 0;
        if (closeRequested_ || closed_) return;  // nothing more is processed
        Receive(bytes);
    } catch (...) {
    }
}

void TVornServerSpawnedSocket::Receive(std::string_view bytes) {
    if (tls_ == nullptr) {
        if (rawInput_)
            ProcessRawData(bytes);
        else
            AssembleAndDispatch(bytes);
        return;
    }
    const tls::TTlsEngine::TState before = tls_->State();
    std::string plain;
    tls_->Receive(bytes, plain);
    FlushTls();
    if (tls_->State() != before) TlsStateChanged();
    if (destroying_ || plain.empty()) return;
    if (rawInput_)
        ProcessRawData(plain);
    else
        AssembleAndDispatch(plain);
}

bool TVornServerSpawnedSocket::StartTls(tls::TTlsEngine* engine) {
    if (tls_ != nullptr || engine == nullptr || !lineQueue_.empty()) return false;
    // What was sent before the session (the answer to STLS) goes out as it is.
    while (!output_.Empty()) {
        const std::string_view piece = output_.Front(kTlsRecordBytes);
        wire_.append(piece);
        output_.Consume(piece.size());
    }
    tls_ = engine;
    const std::string held = assembler_.TakePartial();
    if (!held.empty())
        Receive(held);
    else
        FlushTls();
    return true;
}

void TVornServerSpawnedSocket::FlushTls() {
    if (tls_ != nullptr) tls_->TakeOutgoing(wire_);
    if (batching_ == 0 && !destroying_) Pump();
}

void TVornServerSpawnedSocket::HoldLines(bool hold) {
    if (hold == linesHeld_) return;
    linesHeld_ = hold;
    if (!hold && !lineQueue_.empty())
        QTimer::singleShot(0, this, [this] {
            if (!destroying_) DispatchLines();
        });
}

void TVornServerSpawnedSocket::AssembleAndDispatch(std::string_view chunk) {
    if (closeRequested_ || closed_) return;
    const TLineAssembler::Result result = assembler_.Feed(chunk, lineQueue_);
    if (result.longLine) Log(kLongLineText, 10, true);
    if (result.overflow) {
        Log("More than " + std::to_string(kMaxUnterminatedBytes) +
                " bytes without a line end.  Connection closed.",
            10, true);
        ClearInput();
        CloseConnection();
        return;
    }
    if (result.released > 0) DispatchLines();
}

void TVornServerSpawnedSocket::DispatchLines() {
    while (!lineQueue_.empty() && !closed_ && !closeRequested_ && !rawInput_ && !linesHeld_) {
        const std::string line = std::move(lineQueue_.front());
        lineQueue_.pop_front();
        try {
            if (line == kInterceptCheckLine)
                SendLine(kInterceptConfirmedLine);
            else
                ProcessLine(line);
        } catch (const std::exception& error) {
            Log(std::string("Error while handling a line: ") + error.what(), 10, true);
            return;
        } catch (...) {
            Log("Error while handling a line", 10, true);
            return;
        }
    }
}

void TVornServerSpawnedSocket::ClearInput() {
    lineQueue_.clear();
    assembler_.Clear();
}

void TVornServerSpawnedSocket::SetRawInput() {
    if (rawInput_) return;
    rawInput_ = true;
    const std::string held = assembler_.TakePartial();
    if (!held.empty()) ProcessRawData(held);
}

void TVornServerSpawnedSocket::SetInputPaused(bool paused) {
    if (paused == inputPaused_) return;
    inputPaused_ = paused;
    // The socket reads again as soon as the event loop looks at it.
    socket_->SetReading(!paused);
}

void TVornServerSpawnedSocket::OnDisconnected() {
    if (destroying_) return;
    // Every byte before the end has been through OnReceived already.
    peerGone_ = true;
    idleTimer_.stop();
    idleMs_ = 0;
    stallTimer_.stop();
    server_.ScheduleDestroy(static_cast<std::uint32_t>(serial_));
}

void TVornServerSpawnedSocket::OnSocketError(int error) {
    if (destroying_) return;
    // The peer closing or resetting is a disconnect, not a failure (the socket reports
    // those as its end alone); what is left is a failed read or a failed send of what
    // the socket held.
    SocketFailed(kReceive, error);
}

void TVornServerSpawnedSocket::SocketFailed(int kind, int code) {
    Log("Socket error:" + std::to_string(kind), 8, true);
    lastError_ = code;
    output_.Clear();
    wire_.clear();
    wirePos_ = 0;
    try {
        CloseConnection();
        if (socket_->State() != TStreamSocket::TState::Unconnected) socket_->Abort();
    } catch (...) {
    }
}

// --- sending ------------------------------------------------------------------------------

void TVornServerSpawnedSocket::SendLine(std::string_view text) {
    if (closed_ || !socket_->IsConnected()) return;
    try {
        std::string bytes(text);
        if (!EndsWithCrLf(bytes)) bytes += "\r\n";
        // The line goes out before its log entry is written: the peer waits for the one,
        // nobody for the other.
        output_.Append(std::move(bytes));
        if (batching_ == 0) Pump();
        if (logSends_) {
            const std::string_view shown =
                EndsWithCrLf(text) ? text.substr(0, text.size() - 2) : text;
            Log("Sent: \"" + std::string(shown) + "\"", 2, false);
        }
    } catch (...) {
        try {
            CloseConnection();
        } catch (...) {
        }
    }
    RestartIdle();
}

bool TVornServerSpawnedSocket::SendLines(const std::vector<std::string>& lines) {
    return SendLines(std::vector<std::string>(lines), false);
}

bool TVornServerSpawnedSocket::SendLines(std::vector<std::string>&& lines, bool byteStuff) {
    if (closed_) return false;
    if (!socket_->IsConnected()) return true;
    try {
        output_.AppendLines(std::move(lines), byteStuff);
        if (batching_ == 0) Pump();
    } catch (...) {
        try {
            CloseConnection();
        } catch (...) {
        }
    }
    RestartIdle();
    return true;
}

void TVornServerSpawnedSocket::SendRaw(std::string bytes) {
    if (closed_ || !socket_->IsConnected()) return;
    output_.Append(std::move(bytes));
    if (batching_ == 0) Pump();
}

void TVornServerSpawnedSocket::BeginBatch() {
    ++batching_;
}

void TVornServerSpawnedSocket::FlushOutput() {
    if (!destroying_) Pump();
}

void TVornServerSpawnedSocket::EndBatch() {
    if (batching_ > 0 && --batching_ == 0 && !destroying_) Pump();
}

bool TVornServerSpawnedSocket::OutputCanGo() const {
    return tls_ == nullptr || tls_->Secure();
}

bool TVornServerSpawnedSocket::HasPendingOutput() const {
    return (OutputCanGo() && !output_.Empty()) || wirePos_ < wire_.size() ||
           socket_->BytesToWrite() > 0;
}

void TVornServerSpawnedSocket::Pump() {
    if (!socket_->IsConnected()) return;
    bool progressed = false;
    // Offers go to the socket while it holds nothing back, so a batch leaves in one send;
    // when the kernel does not take all of one, the socket keeps the rest and reports
    // when it has gone.
    while (socket_->BytesToWrite() == 0) {
        if (wirePos_ >= wire_.size()) {
            wire_.clear();
            wirePos_ = 0;
            if (tls_ != nullptr) {
                // Records are made an offer at a time, as the socket takes them, so that a
                // message leaves in as few sends as in the clear; until the handshake is
                // done the output waits.
                if (!tls_->Secure() || output_.Empty()) break;
                while (!output_.Empty() && wire_.size() < kSendOfferBytes) {
                    const std::string_view plain = output_.Front(kTlsRecordBytes);
                    if (!tls_->Send(plain)) {
                        output_.Clear();
                        break;
                    }
                    output_.Consume(plain.size());
                    tls_->TakeOutgoing(wire_);
                }
                continue;
            }
        }
        const bool fromWire = wirePos_ < wire_.size();
        if (!fromWire && output_.Empty()) break;
        // The wire's bytes go whole: an offer's records are a little over kSendOfferBytes.
        const std::string_view piece = fromWire ? std::string_view(wire_).substr(wirePos_)
                                                : output_.Front(kSendOfferBytes);
        const auto consume = [&](std::size_t count) {
            if (fromWire)
                wirePos_ += count;
            else
                output_.Consume(count);
        };
        const long long sent = socket_->Write(piece);
        if (sent < 0) {
            SocketFailed(kSend, errno);
            return;
        }
        consume(piece.size());
        if (sent > 0) progressed = true;
    }
    const bool pending = HasPendingOutput();
    if (!pending) {
        stallTimer_.stop();
        if (closeRequested_ && !socketClosing_ && !closed_) FinishClose();
    } else if (progressed || !stallTimer_.isActive()) {
        stallTimer_.start(std::max(server_.TimeOut(), 1));
    }
    if (progressed && PendingOutputBytes() <= kOutputLowWater && !destroying_) OutputDrained();
}

void TVornServerSpawnedSocket::OnBytesWritten() {
    if (destroying_) return;
    try {
        RestartIdle();
        // The kernel took queued bytes: progress, and room for the next offers.
        stallTimer_.stop();
        Pump();
        if (!HasPendingOutput() && !destroying_) OutputDrained();
    } catch (...) {
    }
}

void TVornServerSpawnedSocket::RestartIdle() {
    idleMs_ = 0;
    if (!destroying_ && !peerGone_) idleTimer_.start();
}

// --- idle, time-out, closing ----------------------------------------------------------------

bool TVornServerSpawnedSocket::BeforeBanner(std::string& /*text*/) {
    return true;
}

void TVornServerSpawnedSocket::IdleTick() {
    if (destroying_) return;
    if (!greeted_) {
        greeted_ = true;
        if (!server_.Banner().empty()) {
            std::string text = server_.Banner();
            if (!BeforeBanner(text)) return;
            SendLine(text);
            AfterBanner();
        }
    }
    if (lastError_ != 0) CloseConnection();
    idleMs_ += kIdleTickMs;
    if (idleMs_ > server_.TimeOut()) {
        idleTimer_.stop();
        DoTimeOut();
    }
}

void TVornServerSpawnedSocket::DoTimeOut() {
    Log("User connection timed out.", 9, true);
    SignOff("Sorry user timed out.");
}

void TVornServerSpawnedSocket::SignOff(const std::string& text) {
    if (closed_) {
        CloseConnection();
        return;
    }
    if (!text.empty()) SendLine(text + " " + ApplicationTitle() + " server signing off");
    try {
        CloseConnection();
    } catch (...) {
    }
}

void TVornServerSpawnedSocket::CloseConnection() {
    closeRequested_ = true;
    if (peerGone_ || !socket_->IsConnected()) return;
    if (HasPendingOutput()) {
        // Closed once the output has gone (Pump); the stall timer bounds the wait.
        if (!stallTimer_.isActive()) stallTimer_.start(std::max(server_.TimeOut(), 1));
        return;
    }
    FinishClose();
}

void TVornServerSpawnedSocket::FinishClose() {
    if (tls_ != nullptr && tls_->Secure()) {
        // The session ends in order (close_notify) once everything before it has gone.
        tls_->Shutdown();
        FlushTls();
        if (socketClosing_ || HasPendingOutput()) return;
    }
    socketClosing_ = true;
    try {
        CloseSocket();
    } catch (...) {
        closed_ = true;
        server_.SetPendingFree(this);
    }
}

void TVornServerSpawnedSocket::CloseSocket() {
    socket_->DisconnectFromHost();
}

void TVornServerSpawnedSocket::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    destroying_ = true;
    Log("Disconnected. IP = " + peerIp_, 4, false);
    Log("", 1, false);
    idleTimer_.stop();
    stallTimer_.stop();
    if (server_.pendingFree_ == this) server_.pendingFree_ = nullptr;
    if (!closed_) {
        try {
            DispatchLines();
        } catch (...) {
        }
    }
    try {
        BeforeFree();
    } catch (...) {
    }
    auto& peers = server_.peers_;
    const auto found = std::find(peers.begin(), peers.end(), SockAddrIp(peerAddress_));
    if (found != peers.end()) peers.erase(found);
    output_.Clear();
    wire_.clear();
    wirePos_ = 0;
    socket_->SetHandlers({});
    socket_->Abort();
    serial_ = -1;
}

}  // namespace gatemoor
