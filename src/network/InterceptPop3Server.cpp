#include "network/InterceptPop3Server.h"

#include <arpa/inet.h>

#include <climits>
#include <exception>
#include <optional>

#include "foundation/Application.h"
#include "foundation/MessageDialog.h"
#include "foundation/SettingsCatalogue.h"
#include "foundation/VornThread.h"
#include "screening/ProcessIncoming.h"
#include "screening/SecurityReport.h"
#include "util/VornUtil.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

constexpr const char* kSelfTestHost = "0.0.0.0";
// Bytes of a relayed TLS session held while the server's connection is being made (its
// ClientHello, normally a few hundred bytes).
constexpr std::size_t kMaxRawWaitingBytes = 64 * 1024;
// How long a second connection to the server may take to greet and accept STLS.
constexpr int kSecondConnectionMs = 15000;

constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace

// --- the server -------------------------------------------------------------------------

TInterceptPop3Server::TInterceptPop3Server(QObject* owner)
    : TVornServer(owner),
      workers_(std::make_unique<TWorkerPool>(ReadSetting(settings::kScreeningThreads))) {
    SetPort(kInterceptPop3FirstPort);
    SetTimeOut(INT_MAX);
    SetBanner({});
    SetTranscriptFileName("TInterceptPop3Server");
}

void TInterceptPop3Server::SetScreeningThreads(int threads) {
    // The old threads finish what they screen; those messages' sessions get nothing more
    // from them and leave the messages on the server.
    for (TVornServerSpawnedSocket* connection : Connections()) {
        auto* session = static_cast<TInterceptPop3ServerSpawnedSocket*>(connection);
        if (session->Screenings() > 0) session->LeaveOnServer("the screening threads were replaced");
    }
    workers_ = std::make_unique<TWorkerPool>(threads);
}

std::size_t TInterceptPop3Server::MaxMessageBytes() const {
    if (maxMessageBytes_ != 0) return maxMessageBytes_;
    return static_cast<std::size_t>(ReadSetting(settings::kMaxMessageMiB)) * kMiB;
}

std::size_t TInterceptPop3Server::LeastMaxMessageBytes() const {
    if (maxMessageBytes_ != 0) return maxMessageBytes_;
    return static_cast<std::size_t>(settings::kMaxMessageMiB.minimum) * kMiB;
}

TInterceptPop3Server::~TInterceptPop3Server() {
    DestroyConnections();
}

std::unique_ptr<TVornServerSpawnedSocket> TInterceptPop3Server::CreateConnection(
    std::unique_ptr<TStreamSocket>&& socket) {
    return std::make_unique<TInterceptPop3ServerSpawnedSocket>(*this, std::move(socket));
}

bool ActivateInterceptPop3Server(TInterceptPop3Server& server) {
    int failures = 0;
    while (!server.Active()) {
        int port = server.Port() + RandomNumber(100);
        if (port > 65535) port = kInterceptPop3FirstPort + RandomNumber(100);
        server.SetPort(port);
        try {
            server.SetActive(true);
        } catch (const std::exception&) {
            // One failed attempt; the port grows further.
        }
        if (server.Active()) break;
        if (++failures < kListenAttemptsPerQuestion) continue;
        failures = 0;
        if (VornMessageDlg(kListenFailedText, TMsgDlgType::mtError, mbAbort | mbRetry) == mrAbort)
            return false;
    }
    return true;
}

TInterceptEmailEvent ScreeningInterceptHandler(TFileExtensionList& extensions) {
    return [&extensions](std::vector<std::string>& lines, TLinePieces& screened) {
        const TScreeningOutcome outcome = ProcessIncomingEmail(lines, extensions, &screened);
        LogScreeningFailures(outcome);
        return outcome.leftOnServer ? TInterceptVerdict::LeaveOnServer : TInterceptVerdict::Deliver;
    };
}

// --- one proxied connection -------------------------------------------------------------

// One retrieved message on its way through the screening. The worker owns it while it
// screens (or the session, for a message screened in place); the completion, on the event
// loop, reads it afterwards.
struct TInterceptPop3ServerSpawnedSocket::TScreening {
    TCollectedMessage message;
    std::vector<std::string> lines;
    TLinePieces screened;  // what goes out after `lines`
    TInterceptVerdict verdict = TInterceptVerdict::Deliver;
    struct TEntry {
        std::string text;
        std::uint8_t level;
        bool error;
    };
    std::vector<TEntry> log;  // written by the session, which knows its serial
    TWorkerPool::TJobId job = 0;
    bool done = false;  // set by the completion
};

namespace {

// On a worker or in place: the screening, and what replaces the message when it raises.
void Screen(TInterceptPop3ServerSpawnedSocket::TScreening& screening,
            const TInterceptEmailEvent& screen);

}  // namespace

TInterceptPop3ServerSpawnedSocket::TInterceptPop3ServerSpawnedSocket(
    TInterceptPop3Server& server, std::unique_ptr<TStreamSocket>&& socket)
    : TVornServerSpawnedSocket(server, std::move(socket)),
      relay_({[this](const std::string& line) { ToClient(line); },
              [this](TCollectedMessage&& message) { Deliver(std::move(message)); },
              [this](const std::string& answer) { ServerAcceptedStls(answer); }}) {}

TInterceptPop3ServerSpawnedSocket::~TInterceptPop3ServerSpawnedSocket() = default;

TInterceptPop3Server& TInterceptPop3ServerSpawnedSocket::ProxyServer() const {
    return static_cast<TInterceptPop3Server&>(Server());
}

void TInterceptPop3ServerSpawnedSocket::Start() {
    upstream_ = std::make_unique<TVornClientSocket>("PopPTCS-" + std::to_string(Serial()));
    upstream_->SetTimeout(1);
    upstream_->SetPort(110);

    // The real server: the mapping made for this connection, found by the address the
    // mail program connects from (the redirection binds it).
    std::optional<TIPMappingRec> mapping;
    if (TIPMapping* table = IPMappingTable()) mapping = table->Claim(PeerAddress());
    if (mapping) {
        upstreamHost_ = SockAddrText(mapping->Orig);
        if (mapping->Orig.sin_port != 0) upstream_->SetPort(ntohs(mapping->Orig.sin_port));
    }
    upstreamPort_ = upstream_->GetPort();
    upstream_->SetHost(upstreamHost_);
    upstream_->SetOnDisconnect([this](TVornAbstractClientSocket&) { UpstreamGone(); });
    upstream_->SetOnError(
        [this](TVornAbstractClientSocket&, const std::string& text) { upstreamError_ = text; });

    if (upstreamHost_.empty()) {
        Refuse("no mail server is known for this connection");
        return;
    }
    if (upstreamHost_ == kSelfTestHost) return;  // the interception self-test: no upstream

    relay_.ExpectGreeting();
    if (upstreamPort_ == kPop3TlsPort) {
        // The session is TLS from its first byte: screened through two TLS sessions, or
        // relayed as it is.
        if (tls::TTlsScreening* screening = ProxyServer().TlsScreening()) {
            MakeTlsRelay(*screening);
            tls_->BeginImplicit();
            if (tls_->Phase() == TTlsRelay::TPhase::Failed) return;
        } else {
            StartRelayingBytes();
        }
    }
    upstream_->SetOnReadyRead([this](TVornAbstractClientSocket&) { DrainUpstream(); });
    pollTimer_ = std::make_unique<QTimer>();
    pollTimer_->setInterval(kUpstreamPollMs);
    connect(pollTimer_.get(), &QTimer::timeout, this, [this] { PollTick(); });
    pollTimer_->start();
    upstream_->BeginConnect([this](bool connected) { UpstreamConnected(connected); });
}

void TInterceptPop3ServerSpawnedSocket::Refuse(const std::string& reason) {
    if (tls_ && tls_->Mode() == TTlsRelay::TMode::Implicit) {
        // No plain answer can reach a mail program that expects TLS: its handshake ends.
        tls_->Fail(reason);
        return;
    }
    refused_ = true;
    Log("Mail program refused: " + reason, 10, true);
    SendLine("-ERR " + ApplicationTitle() + ": " + reason);
    CloseConnection();
}

void TInterceptPop3ServerSpawnedSocket::UpstreamConnected(bool connected) {
    if (Destroying()) return;
    if (!connected) {
        std::string reason = upstreamError_;
        const std::string prefix = "TIndyClientSocket.Connect excepted with ";
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        if (pollTimer_) pollTimer_->stop();
        Refuse("cannot reach the mail server " + upstreamHost_ +
               (reason.empty() ? std::string() : " (" + reason + ")"));
        return;
    }
    upstreamReady_ = true;
    if (tls_) tls_->ServerConnected();
    if (!rawWaiting_.empty()) {
        (void)upstream_->WriteRaw(rawWaiting_);
        rawWaiting_.clear();
    }
    for (const std::string& line : waiting_)
        (void)upstream_->WriteLn(line);
    waiting_.clear();
    DrainUpstream();
}

// --- the mail program's side --------------------------------------------------------------

void TInterceptPop3ServerSpawnedSocket::ProcessLine(const std::string& line) {
    // The self-test and a refused session have no upstream; their lines go nowhere.
    if (refused_ || upstreamHost_.empty() || upstreamHost_ == kSelfTestHost || !upstream_) return;
    relay_.ClientLine(line);
    SendUpstream(line);
    if (ProxyServer().TlsScreening() && !tls_ && !encrypted_ &&
        AsciiUpper(std::string_view(line).substr(0, line.find(' '))) == "STLS") {
        // What follows a successful STLS is the mail program's TLS handshake: nothing more
        // is read or taken for a command until the server has answered.
        stlsHold_ = true;
        HoldLines(true);
        SetInputPaused(true);
    }
}

void TInterceptPop3ServerSpawnedSocket::SendUpstream(const std::string& line) {
    if (!upstreamReady_) {
        waiting_.push_back(line);
        return;
    }
    (void)upstream_->WriteLn(line);
}

void TInterceptPop3ServerSpawnedSocket::ProcessRawData(std::string_view bytes) {
    if (!upstream_) return;
    if (!upstreamReady_) {
        if (rawWaiting_.size() + bytes.size() > kMaxRawWaitingBytes) {
            Log("More than " + std::to_string(kMaxRawWaitingBytes / 1024) +
                    " KiB before the server's connection was up.  Connection closed.",
                10, true);
            CloseConnection();
            return;
        }
        rawWaiting_.append(bytes);
        return;
    }
    (void)upstream_->WriteRaw(bytes);
    // A server that takes the bytes slower than the mail program sends them holds the
    // mail program back (resumed by the poll timer).
    if (upstream_->BytesToWrite() > static_cast<long long>(kOutputHighWater)) SetInputPaused(true);
}

// --- the server's side --------------------------------------------------------------------

void TInterceptPop3ServerSpawnedSocket::DrainUpstream() {
    if (draining_ || Destroying() || !upstream_ || !upstreamReady_) return;
    draining_ = true;
    heldForOutput_ = false;
    BeginBatch();
    if (encrypted_) {
        if (PendingOutputBytes() > kOutputHighWater || heldBytes_ > kOutputHighWater) {
            heldForOutput_ = true;
        } else if (upstream_->BytesReceived() > 0) {
            std::string bytes;
            (void)upstream_->ReadData(bytes);
            RawToClient(std::move(bytes));
        }
    } else {
        std::string line;
        while (!CloseRequested() && !(tls_ && tls_->Phase() != TTlsRelay::TPhase::Secure)) {
            // Nothing is sent while a message is collected, so it is never held back.
            if (!relay_.Collecting() && MustWaitForClient()) {
                heldForOutput_ = true;
                break;
            }
            if (!upstream_->TryReadln(line)) {
                if (AnswerTooLarge()) LeaveOnServer(TooLargeText());
                break;
            }
            relay_.ServerLine(line);
            if (relay_.Collecting() && AnswerTooLarge()) {
                LeaveOnServer(TooLargeText());
                break;
            }
            if (stlsHold_ && !tls_ && !encrypted_ && !relay_.AwaitingStlsAnswer()) {
                // The server refused STLS: the dialogue goes on in the clear.
                stlsHold_ = false;
                HoldLines(false);
                SetInputPaused(false);
            }
            if (encrypted_ || tls_) {
                if (tls_ && tls_->Phase() == TTlsRelay::TPhase::Secure) continue;
                break;
            }
        }
    }
    EndBatch();
    draining_ = false;
    if (upstreamGone_ && !heldForOutput_ && held_.empty()) FinishAfterUpstream();
}

void TInterceptPop3ServerSpawnedSocket::OutputDrained() {
    if (heldForOutput_ && !draining_) DrainUpstream();
}

bool TInterceptPop3ServerSpawnedSocket::MustWaitForClient() const {
    // A mail program that reads slower than the server sends holds the server back, and
    // so do messages still being screened: what follows them waits in the network rather
    // than here.
    return PendingOutputBytes() > kOutputHighWater || heldBytes_ > kOutputHighWater ||
           screenings_ >= kScreeningsPerSession;
}

bool TInterceptPop3ServerSpawnedSocket::AnswerTooLarge() const {
    // A line that has not ended yet counts too: a server that never sends CR LF must not
    // fill memory either.
    std::size_t held = upstream_->BytesReceived();
    if (relay_.Collecting()) held += relay_.Message().Bytes();
    // Most sessions never hold that much: they never read the setting.
    if (held <= ProxyServer().LeastMaxMessageBytes()) return false;
    return held > MaxMessageBytes();
}

std::size_t TInterceptPop3ServerSpawnedSocket::MaxMessageBytes() const {
    if (maxMessageBytes_ == 0) maxMessageBytes_ = ProxyServer().MaxMessageBytes();
    return maxMessageBytes_;
}

std::string TInterceptPop3ServerSpawnedSocket::TooLargeText() const {
    return "the server's answer holds more than " + std::to_string(MaxMessageBytes()) +
           " bytes, the limit of Max Message MiB";
}

void TInterceptPop3ServerSpawnedSocket::ToClient(const std::string& line) {
    if (held_.empty()) {
        SendLine(line);
        return;
    }
    heldBytes_ += line.size();
    held_.push_back({line, false, nullptr});
}

void TInterceptPop3ServerSpawnedSocket::RawToClient(std::string bytes) {
    if (held_.empty()) {
        SendRaw(std::move(bytes));
        return;
    }
    heldBytes_ += bytes.size();
    held_.push_back({std::move(bytes), true, nullptr});
}

void TInterceptPop3ServerSpawnedSocket::Deliver(TCollectedMessage&& message) {
    auto screening = std::make_shared<TScreening>();
    const TInterceptEmailEvent& screen = ProxyServer().OnInterceptEmail();
    if (!screen) {
        // Relayed only (no screening is installed): the message goes on as it came.
        screening->lines = message.TakeLines();
        screening->done = true;
    } else {
        Log("Screening a message of " + std::to_string(message.Bytes()) + " bytes", 3, false);
        const std::size_t inPlaceBytes = ProxyServer().ScreenInPlaceBytes();
        const bool inPlace = inPlaceBytes != 0 && message.Bytes() <= inPlaceBytes;
        screening->message = std::move(message);
        if (inPlace) {
            // Done at once: the status line goes out with the message, in one write.
            Screen(*screening, screen);
            held_.push_back({{}, false, screening});
            Screened(screening);
            return;
        }
        // The status line goes to the mail program before the screening starts.
        if (held_.empty()) FlushOutput();
        ++screenings_;
        screening->job = ProxyServer().ScreeningThreads().Submit(
            [screening, screen] { Screen(*screening, screen); },
            [this, screening] { Screened(screening); });
    }
    held_.push_back({{}, false, screening});
    SendHeld();
}

void TInterceptPop3ServerSpawnedSocket::Screened(const std::shared_ptr<TScreening>& screening) {
    screening->done = true;
    for (const TScreening::TEntry& entry : screening->log)
        Log(entry.text, entry.level, entry.error);
    // A message screened while the program ends is not sent: the screening may have
    // been cut short, and the session is about to end anyway.
    if (ApplicationClosing()) {
        LeaveOnServer("the program is ending");
        return;
    }
    SendHeld();
    // Room for the next answers (a message screened in place is already among them).
    if (!draining_) DrainUpstream();
}

// Sends what waits, in order, up to the first message still being screened.
void TInterceptPop3ServerSpawnedSocket::SendHeld() {
    BeginBatch();
    while (!held_.empty() && !CloseRequested()) {
        THeld& front = held_.front();
        if (front.screening) {
            if (!front.screening->done) break;
            const std::shared_ptr<TScreening> screening = std::move(front.screening);
            held_.pop_front();
            if (screening->job != 0) --screenings_;
            if (screening->verdict == TInterceptVerdict::LeaveOnServer) {
                LeaveOnServer({});
                break;
            }
            if (!screening->lines.empty()) (void)SendLines(std::move(screening->lines), true);
            for (TLineViews& piece : screening->screened.Take()) {
                if (piece.empty()) continue;
                // Lines of their own go as they are; views of the message's text as
                // strings, the piece let go at once.
                std::optional<std::vector<std::string>> own = piece.TakeOwnLines();
                (void)SendLines(own ? std::move(*own) : piece.Strings(), true);
                piece.clear();
            }
            (void)SendLines(std::vector<std::string>{"."}, false);
            continue;
        }
        heldBytes_ -= front.bytes.size();
        if (front.raw)
            SendRaw(std::move(front.bytes));
        else
            SendLine(front.bytes);
        held_.pop_front();
    }
    EndBatch();
}

void TInterceptPop3ServerSpawnedSocket::LeaveOnServer(const std::string& why) {
    Log("The session was closed with the answer unfinished, so the mail program leaves the "
        "message on the server" +
            (why.empty() ? std::string() : " (" + why + ")") + ".",
        10, true);
    relay_.AbandonMessage();
    CancelScreenings();
    // The server is not asked for anything more: without QUIT it deletes nothing.
    if (upstream_) {
        upstream_->SetOnReadyRead({});
        if (pollTimer_) pollTimer_->stop();
    }
    CloseConnection();
}

void TInterceptPop3ServerSpawnedSocket::CancelScreenings() {
    for (THeld& held : held_)
        if (held.screening && held.screening->job != 0 && !held.screening->done)
            ProxyServer().ScreeningThreads().Cancel(held.screening->job);
    held_.clear();
    heldBytes_ = 0;
    screenings_ = 0;
}

void TInterceptPop3ServerSpawnedSocket::ServerAcceptedStls(const std::string& answer) {
    if (!held_.empty()) {
        // STLS belongs before the login, so no message can be on its way; a server that
        // answers as if one were cannot have the mail program's answers kept in order.
        LeaveOnServer("the server accepted STLS while a message was on its way");
        return;
    }
    tls::TTlsScreening* screening = ProxyServer().TlsScreening();
    if (!screening) {
        SendLine(answer);
        StartRelayingBytes();
        return;
    }
    relay_.Clear();
    MakeTlsRelay(*screening);
    tls_->ServerAcceptedStls(answer);
}

void TInterceptPop3ServerSpawnedSocket::MakeTlsRelay(tls::TTlsScreening& screening) {
    TTlsRelay::THandlers handlers;
    handlers.secureClient = [this](tls::TTlsEngine& engine) {
        if (!StartTls(&engine)) return false;
        stlsHold_ = false;
        HoldLines(false);
        SetInputPaused(false);
        return true;
    };
    handlers.secureServer = [this](tls::TTlsEngine& engine) {
        return upstream_ && upstream_->StartTls(&engine, [this](TVornAbstractClientSocket&) {
                   if (tls_ && !Destroying()) tls_->ServerChanged();
                   DrainUpstream();
               });
    };
    handlers.flushClient = [this] { FlushTls(); };
    handlers.answerStls = [this](const std::string& line) { SendLine(line); };
    handlers.secure = [this] { TlsSecure(); };
    handlers.reconnect = [this](const tls::TPeerName& name) { ReconnectForName(name); };
    handlers.failed = [this](const std::string& reason) { TlsFailed(reason); };
    tls_ = std::make_unique<TTlsRelay>(screening, upstreamHost_, std::move(handlers));
}

std::string TInterceptPop3ServerSpawnedSocket::ServerText() const {
    const std::string address = upstreamHost_ + ":" + std::to_string(upstreamPort_);
    if (!tls_ || tls_->RequestedName().Empty() || tls_->RequestedName().isAddress) return address;
    return tls_->RequestedName().text + " (" + address + ")";
}

void TInterceptPop3ServerSpawnedSocket::TlsStateChanged() {
    if (tls_) tls_->ClientChanged();
}

void TInterceptPop3ServerSpawnedSocket::TlsSecure() {
    const tls::TTlsEngine* client = tls_->ClientEngine();
    const tls::TTlsEngine* server = tls_->ServerEngine();
    Log("TLS: the session with " + ServerText() + " is screened (mail program " +
            client->Description() + ", server " + server->Description() + ")",
        8, false);
    FlushTls();
    DrainUpstream();
}

void TInterceptPop3ServerSpawnedSocket::TlsFailed(const std::string& reason) {
    Log("TLS: the session with " + ServerText() + " was refused: " + reason, 10, true);
    if (const TTlsRefusedEvent& refused = ProxyServer().OnTlsRefused()) {
        try {
            refused(tls_ && !tls_->RequestedName().Empty() ? tls_->RequestedName().text
                                                           : upstreamHost_,
                    reason);
        } catch (...) {
            // Telling the user must never keep the session alive.
        }
    }
    if (pollTimer_) pollTimer_->stop();
    if (upstream_) {
        upstream_->SetOnReadyRead({});
        upstream_->SetOnDisconnect({});
        (void)upstream_->Close();
    }
    upstreamGone_ = true;
    CloseConnection();
}

void TInterceptPop3ServerSpawnedSocket::ReconnectForName(const tls::TPeerName& name) {
    // The server showed a certificate for another name than the mail program asked for;
    // servers that pick their certificate by name are asked again, by that name, over a
    // second connection. The mail program has had its greeting from the first.
    Log("TLS: asking " + upstreamHost_ + " again for the certificate of " + name.text, 5, false);
    // The first connection has served its purpose; its end is no news now.
    if (upstream_) {
        upstream_->SetOnReadyRead({});
        upstream_->SetOnDisconnect({});
    }
    second_ = std::make_unique<TVornClientSocket>("PopPTCS-" + std::to_string(Serial()) + "b");
    second_->SetTimeout(1);
    second_->SetHost(upstreamHost_);
    second_->SetPort(upstreamPort_);
    secondGreeted_ = false;
    second_->SetOnReadyRead([this](TVornAbstractClientSocket&) { SecondConnectionRead(); });
    second_->SetOnDisconnect([this](TVornAbstractClientSocket&) {
        SecondConnectionFailed("the server closed the second connection");
    });
    secondDeadline_ = std::make_unique<QTimer>();
    secondDeadline_->setSingleShot(true);
    connect(secondDeadline_.get(), &QTimer::timeout, this,
            [this] { SecondConnectionFailed("the server did not answer a second connection"); });
    secondDeadline_->start(kSecondConnectionMs);
    second_->BeginConnect([this](bool connected) {
        if (!connected) SecondConnectionFailed("the server cannot be reached again");
    });
}

void TInterceptPop3ServerSpawnedSocket::SecondConnectionRead() {
    if (!second_ || Destroying()) return;
    std::string line;
    while (second_ && second_->TryReadln(line)) {
        if (line.empty() || line.front() != '+') {
            SecondConnectionFailed("the server answered a second connection with: " + line);
            return;
        }
        if (!secondGreeted_) {
            secondGreeted_ = true;
            (void)second_->WriteLn("STLS");
            continue;
        }
        // Accepted: the second connection is the server's side from now on.
        secondDeadline_.reset();
        if (upstream_) {
            upstream_->SetOnReadyRead({});
            upstream_->SetOnDisconnect({});
            (void)upstream_->Close();
        }
        upstream_ = std::move(second_);
        upstream_->SetOnReadyRead([this](TVornAbstractClientSocket&) { DrainUpstream(); });
        upstream_->SetOnDisconnect([this](TVornAbstractClientSocket&) { UpstreamGone(); });
        upstream_->SetOnError(
            [this](TVornAbstractClientSocket&, const std::string& text) { upstreamError_ = text; });
        tls_->Reconnected();
        return;
    }
}

void TInterceptPop3ServerSpawnedSocket::SecondConnectionFailed(const std::string& reason) {
    if (!second_) return;
    second_->SetOnReadyRead({});
    second_->SetOnDisconnect({});
    (void)second_->Close();
    // Freed from the event loop: this may run inside one of its own handlers.
    QTimer::singleShot(0, [gone = second_.release()] { delete gone; });
    secondDeadline_.reset();
    if (tls_) tls_->Fail(reason);
}

void TInterceptPop3ServerSpawnedSocket::StartRelayingBytes() {
    encrypted_ = true;
    relay_.Clear();
    Log(std::string(upstreamPort_ == kPop3TlsPort ? "TLS" : "STLS") + ": the session with " +
            upstreamHost_ + ":" + std::to_string(upstreamPort_) +
            " goes on encrypted and its messages cannot be screened.",
        10, true);
    SetRawInput();
    if (upstream_->BytesReceived() > 0) {
        std::string bytes;
        (void)upstream_->ReadData(bytes);
        RawToClient(std::move(bytes));
    }
}

void TInterceptPop3ServerSpawnedSocket::PollTick() {
    if (Destroying() || !upstream_) return;
    if (InputPaused() && !stlsHold_ &&
        upstream_->BytesToWrite() <= static_cast<long long>(kOutputLowWater))
        SetInputPaused(false);
    if (upstreamReady_ && upstream_->Connected()) DrainUpstream();
}

void TInterceptPop3ServerSpawnedSocket::UpstreamGone() {
    if (pollTimer_) pollTimer_->stop();
    if (Destroying() || upstreamGone_) return;
    if (tls_ && tls_->Phase() != TTlsRelay::TPhase::Secure) {
        tls_->Fail("the server closed the connection during the TLS handshake" +
                   (tls_->ServerEngine() && !tls_->ServerEngine()->FailureReason().empty()
                        ? ": " + tls_->ServerEngine()->FailureReason()
                        : std::string()));
        return;
    }
    upstreamGone_ = true;
    DrainUpstream();
}

void TInterceptPop3ServerSpawnedSocket::FinishAfterUpstream() {
    if (CloseRequested()) return;
    if (relay_.Collecting()) {
        // An unfinished message is never passed on; the mail program sees the retrieval fail.
        Log("The server closed the connection in the middle of a message; it was not delivered.",
            10, true);
        relay_.AbandonMessage();
    }
    CloseConnection();
}

void TInterceptPop3ServerSpawnedSocket::BeforeFree() {
    CancelScreenings();
    if (pollTimer_) pollTimer_->stop();
    secondDeadline_.reset();
    if (second_) {
        second_->SetOnReadyRead({});
        second_->SetOnDisconnect({});
        (void)second_->Close();
        second_.reset();
    }
    if (upstream_) {
        upstream_->SetOnReadyRead({});
        (void)upstream_->Close();
        upstream_.reset();
    }
    pollTimer_.reset();
    relay_.AbandonMessage();
    waiting_.clear();
}

namespace {

// What the mail program gets in place of a message whose screening raised: a notice
// naming the backup of the message as received; or, when not even the backup can be
// written, nothing (the answer stays unfinished).
void ReplaceUnscreenable(TInterceptPop3ServerSpawnedSocket::TScreening& screening,
                         const std::string& error) {
    // No lines: the screening lost them (it could not read them back), and a notice
    // naming an empty backup would stand for a message that exists only on the server.
    (void)screening.screened.Take();
    const std::string backup = screening.lines.empty() ? std::string() : SaveBackup(screening.lines);
    if (backup.empty()) {
        screening.verdict = TInterceptVerdict::LeaveOnServer;
        screening.log.push_back({"Screening failed (" + error +
                                     ") and the message could not be kept; the session was "
                                     "closed unfinished.",
                                 10, true});
        std::vector<std::string>().swap(screening.lines);
        return;
    }
    const std::string path = BackupPath(backup);
    screening.log.push_back(
        {"Screening failed (" + error + "); the mail program got a notice, the message is kept in " +
             path,
         10, true});
    screening.lines = UnscreenableNotice(screening.lines, path, error);
    screening.verdict = TInterceptVerdict::Deliver;
}

void Screen(TInterceptPop3ServerSpawnedSocket::TScreening& screening,
            const TInterceptEmailEvent& screen) {
    try {
        screening.lines = screening.message.TakeLines();
        screening.verdict = screen(screening.lines, screening.screened);
    } catch (const std::exception& error) {
        ReplaceUnscreenable(screening, error.what());
    } catch (...) {
        ReplaceUnscreenable(screening, "an unknown error");
    }
    if (screening.verdict == TInterceptVerdict::LeaveOnServer) {
        std::vector<std::string>().swap(screening.lines);
        (void)screening.screened.Take();
    }
}

}  // namespace

}  // namespace gatemoor
