// The POP3 intercepting proxy. A mail program whose connection the redirection steered
// here believes it talks to its POP3 server; for each such connection the proxy connects
// to the real server (found in the address mapping table), relays the dialogue line by
// line in both directions, and holds back the answer of every RETR until the screening
// has processed the message, then sends the screened message in its place.
//
// Messages are screened on the server's worker threads, so one large message holds up
// neither other sessions nor anything else the event loop serves. A small message is
// screened where it arrived instead: its screening takes well under a millisecond, less
// than the hand-over to a worker and back costs. What a session sends its mail program keeps its order: everything the server
// answers after a RETR waits behind that message until it has been screened and sent.
//
// Commands and answers are matched in order, so clients that pipeline their commands
// have every retrieved message screened. With TLS screening (a TTlsScreening given), a
// session that starts in TLS (port 995) or switches to it (STLS) runs through two TLS
// sessions, one to the mail program with a certificate of Gatemoor's authority and one to
// the verified server, and is screened like any other; without it, such a session is
// relayed byte for byte and cannot be screened.
#pragma once

#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WorkerPool.h"
#include "mail/EmailMsgPart.h"
#include "network/Pop3Relay.h"
#include "network/TlsRelay.h"
#include "network/VornClientSocket.h"
#include "network/VornServer.h"

namespace gatemoor {

class TFileExtensionList;
class TInterceptPop3ServerSpawnedSocket;

// What becomes of a retrieved message once it has been screened.
enum class TInterceptVerdict {
    Deliver,        // the lines go to the mail program
    LeaveOnServer,  // the answer stays unfinished: the mail program keeps it on the server
};

// Screens the message lines in place: when it answers Deliver, what the mail program is
// to receive is `lines` followed by the pieces of `screened` (where a screening that takes
// a changed message out of its model in pieces puts it, so that a large message is never
// held twice). Runs on a worker thread, for several messages at once, or on the event
// loop's thread for a small message.
using TInterceptEmailEvent =
    std::function<TInterceptVerdict(std::vector<std::string>& lines, TLinePieces& screened)>;
// A handler that answers in `lines` alone.
using TInterceptLinesEvent = std::function<TInterceptVerdict(std::vector<std::string>& lines)>;

// Messages of at most this many bytes are screened on the event loop's thread (a tenth
// of a millisecond to a few; 98% of the test corpus), larger ones on a worker.
inline constexpr std::size_t kScreenInPlaceBytes = 32 * 1024;

// Sessions hand at most this many messages to the screening at a time; past it, the
// server's further answers wait in the network until one has been sent.
inline constexpr int kScreeningsPerSession = 2;

inline constexpr int kInterceptPop3FirstPort = 1000;
// Sessions to this server port start in TLS; others may switch to it with STLS.
inline constexpr int kPop3TlsPort = 995;
inline constexpr int kUpstreamPollMs = 500;
// Listening attempts before the user is asked.
inline constexpr int kListenAttemptsPerQuestion = 11;
inline constexpr const char* kListenFailedText =
    "Failed to open an internet connection for listening.\r\nPlease ensure that you do not "
    "have a personal firewall like ZoneAlarm blocking internet access.";

// A TLS session that could not be screened and was refused: the server (its name, else
// its address) and why. For the user: the mail program fails as it would straight to
// that server, and this says why.
using TTlsRefusedEvent =
    std::function<void(const std::string& server, const std::string& reason)>;

class TInterceptPop3Server : public TVornServer {
public:
    // Port 1000, TimeOut 2147483647 ms (the idle time-out never fires), no banner,
    // activity-log service "TInterceptPop3Server".
    explicit TInterceptPop3Server(QObject* owner = nullptr);
    ~TInterceptPop3Server() override;

    [[nodiscard]] const TInterceptEmailEvent& OnInterceptEmail() const { return onInterceptEmail_; }
    void SetOnInterceptEmail(TInterceptEmailEvent handler) {
        onInterceptEmail_ = std::move(handler);
    }
    void SetOnInterceptEmail(TInterceptLinesEvent handler) {
        onInterceptEmail_ = [handler = std::move(handler)](std::vector<std::string>& lines, TLinePieces&) {
            return handler(lines);
        };
    }
    // What TLS sessions are screened with; null relays them byte for byte. Must outlive
    // the connections that started with it.
    [[nodiscard]] tls::TTlsScreening* TlsScreening() const { return tlsScreening_; }
    void SetTlsScreening(tls::TTlsScreening* screening) { tlsScreening_ = screening; }
    [[nodiscard]] const TTlsRefusedEvent& OnTlsRefused() const { return onTlsRefused_; }
    void SetOnTlsRefused(TTlsRefusedEvent handler) { onTlsRefused_ = std::move(handler); }

    // The threads that screen: "Screening Threads" when the server is made (0: one per
    // processor core). Replacing them waits for the messages being screened, whose
    // sessions end with the answer unfinished.
    [[nodiscard]] TWorkerPool& ScreeningThreads() { return *workers_; }
    void SetScreeningThreads(int threads);
    // Messages up to this size are screened in place (kScreenInPlaceBytes unless set; 0:
    // every message on a worker).
    [[nodiscard]] std::size_t ScreenInPlaceBytes() const { return screenInPlaceBytes_; }
    void SetScreenInPlaceBytes(std::size_t bytes) { screenInPlaceBytes_ = bytes; }

    // The most bytes a session collects for one RETR answer (the message and CR LF after
    // every line, or a line still without its end); past it the session ends with the
    // answer unfinished. "Max Message MiB" unless set here, read by a session when an
    // answer first grows past the least the setting allows.
    [[nodiscard]] std::size_t MaxMessageBytes() const;
    // The least MaxMessageBytes can be, known without reading the settings.
    [[nodiscard]] std::size_t LeastMaxMessageBytes() const;
    void SetMaxMessageBytes(std::size_t bytes) { maxMessageBytes_ = bytes; }

protected:
    std::unique_ptr<TVornServerSpawnedSocket> CreateConnection(
        std::unique_ptr<TStreamSocket>&& socket) override;

private:
    TInterceptEmailEvent onInterceptEmail_;
    tls::TTlsScreening* tlsScreening_ = nullptr;
    TTlsRefusedEvent onTlsRefused_;
    std::unique_ptr<TWorkerPool> workers_;
    std::size_t maxMessageBytes_ = 0;  // 0: the setting
    std::size_t screenInPlaceBytes_ = kScreenInPlaceBytes;
};

// The start-up activation: while the server is not listening, adds a random 0 to 99 to
// Port and tries again; after every kListenAttemptsPerQuestion failures the user is asked
// (kListenFailedText, Abort or Retry) through VornMessageDlg. True once listening; false
// when the user chose to abort (the program then closes).
bool ActivateInterceptPop3Server(TInterceptPop3Server& server);

// The handler that screens each retrieved message with ProcessIncomingEmail and the risk
// database, which must outlive the server; what could not be kept for a message goes to
// the activity log.
[[nodiscard]] TInterceptEmailEvent ScreeningInterceptHandler(TFileExtensionList& extensions);

class TInterceptPop3ServerSpawnedSocket : public TVornServerSpawnedSocket {
public:
    using TState = TPop3Relay::TState;
    // One retrieved message on its way through the screening.
    struct TScreening;

    TInterceptPop3ServerSpawnedSocket(TInterceptPop3Server& server,
                                      std::unique_ptr<TStreamSocket>&& socket);
    ~TInterceptPop3ServerSpawnedSocket() override;

    // Relay; AfterRetr while the oldest unanswered command is a RETR; Collecting while its
    // message arrives.
    [[nodiscard]] TState State() const { return relay_.State(); }
    // The real server's address in dotted form; empty when the connection had no mapping;
    // "0.0.0.0" for the interception self-test, which gets no upstream connection.
    [[nodiscard]] const std::string& UpstreamHost() const { return upstreamHost_; }
    [[nodiscard]] TVornClientSocket* Upstream() const { return upstream_.get(); }
    // The message being collected.
    [[nodiscard]] const TCollectedMessage& Message() const { return relay_.Message(); }
    // Commands sent upstream whose answers have not arrived (or not ended) yet.
    [[nodiscard]] std::size_t PendingCommands() const { return relay_.PendingCommands(); }
    // Messages handed to the screening and not yet sent.
    [[nodiscard]] int Screenings() const { return screenings_; }
    // TLS that is not screened: bytes are relayed unchanged in both directions.
    [[nodiscard]] bool Encrypted() const { return encrypted_; }
    // The session's TLS, when it is screened (null in the clear and when relayed).
    [[nodiscard]] const TTlsRelay* Tls() const { return tls_.get(); }

protected:
    void Start() override;
    void ProcessLine(const std::string& line) override;
    void ProcessRawData(std::string_view bytes) override;
    void BeforeFree() override;
    void OutputDrained() override;
    void TlsStateChanged() override;

private:
    friend class TInterceptPop3Server;
    // Output for the mail program, in order: while a message ahead of it is screened,
    // what the server answered after it waits here.
    struct THeld {
        std::string bytes;                      // a line, or raw bytes of a relayed TLS session
        bool raw = false;
        std::shared_ptr<TScreening> screening;  // set: a retrieved message
    };

    TInterceptPop3Server& ProxyServer() const;
    void UpstreamConnected(bool connected);
    void Refuse(const std::string& reason);
    void SendUpstream(const std::string& line);
    void DrainUpstream();
    // The limit of one answer, read from the server (and the settings) when first needed.
    [[nodiscard]] std::size_t MaxMessageBytes() const;
    [[nodiscard]] bool MustWaitForClient() const;
    [[nodiscard]] bool AnswerTooLarge() const;
    [[nodiscard]] std::string TooLargeText() const;
    void ToClient(const std::string& line);
    void RawToClient(std::string bytes);
    void Deliver(TCollectedMessage&& message);
    void Screened(const std::shared_ptr<TScreening>& screening);
    void SendHeld();
    void LeaveOnServer(const std::string& why);
    void CancelScreenings();
    void StartRelayingBytes();
    void ServerAcceptedStls(const std::string& answer);
    void MakeTlsRelay(tls::TTlsScreening& screening);
    void TlsSecure();
    void TlsFailed(const std::string& reason);
    void ReconnectForName(const tls::TPeerName& name);
    void SecondConnectionRead();
    void SecondConnectionFailed(const std::string& reason);
    [[nodiscard]] std::string ServerText() const;
    void UpstreamGone();
    void FinishAfterUpstream();
    void PollTick();

    std::unique_ptr<TVornClientSocket> upstream_;
    std::string upstreamHost_;
    std::string upstreamError_;
    TPop3Relay relay_;
    std::unique_ptr<TTlsRelay> tls_;
    // A second connection to the server that asks again by the mail program's name (STLS),
    // while it greets and answers STLS.
    std::unique_ptr<TVornClientSocket> second_;
    std::unique_ptr<QTimer> secondDeadline_;
    bool secondGreeted_ = false;
    int upstreamPort_ = 110;
    std::unique_ptr<QTimer> pollTimer_;
    std::vector<std::string> waiting_;  // client lines before the upstream connection is up
    std::deque<THeld> held_;
    std::size_t heldBytes_ = 0;
    int screenings_ = 0;
    mutable std::size_t maxMessageBytes_ = 0;  // 0: not read yet (see LeastMaxMessageBytes)
    bool upstreamReady_ = false;
    bool upstreamGone_ = false;
    bool refused_ = false;
    bool encrypted_ = false;
    bool draining_ = false;
    bool heldForOutput_ = false;
    bool stlsHold_ = false;  // after the mail program's STLS, until the answer is settled
    std::string rawWaiting_;  // relayed bytes before the server's connection is up
};

}  // namespace gatemoor
