// The line-oriented TCP server framework: a listener on one port of the loopback
// interface, one connection object per accepted connection, line assembly, line sending,
// idle watching, and the activity-log entries of every connection. It has no protocol of
// its own beyond answering the interception self-test line; subclasses supply the
// connection class. Everything runs on the main thread, driven by the Qt event loop.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/LSPTables.h"
#include "network/LineAssembly.h"
#include "network/OutputQueue.h"
#include "network/StreamSocket.h"
#include "util/VornUtilNet.h"

namespace gatemoor::tls {
class TTlsEngine;
}

namespace gatemoor {

class TVornServer;
class TVornServerSpawnedSocket;

// Called before every log entry; false suppresses the entry.
using TServerLogEvent =
    std::function<bool(TVornServer& server, TVornServerSpawnedSocket* spawned,
                       const std::string& text, std::uint8_t detail, bool error)>;

// Listening failed (for example the port is in use).
class EVornServerListen : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kInterceptCheckLine = "~~Intercept check~~";
inline constexpr const char* kInterceptConfirmedLine = "~~Intercept confirmed~~";
// Sends go to the socket in offers of at most this many bytes: a batch of the output
// queue, so that a message leaves in few system calls.
inline constexpr std::size_t kSendOfferBytes = 64 * 1024;
inline constexpr int kIdleTickMs = 1000;
inline constexpr int kListenBacklog = 5;

class TVornServer : public QObject {
public:
    explicit TVornServer(QObject* owner = nullptr);
    // Closes the listener and destroys every connection.
    ~TVornServer() override;
    TVornServer(const TVornServer&) = delete;
    TVornServer& operator=(const TVornServer&) = delete;

    [[nodiscard]] bool Active() const;
    // True listens on Port of every loopback address (127.0.0.0/8) and nowhere else;
    // raises EVornServerListen when it cannot. False closes the listener; live
    // connections go on.
    void SetActive(bool active);
    // Idle limit of a connection and limit on stalled sending, in milliseconds.
    [[nodiscard]] int TimeOut() const { return timeOut_; }
    void SetTimeOut(int milliseconds) { timeOut_ = milliseconds; }
    // After listening on port 0 this is the port the system chose.
    [[nodiscard]] int Port() const { return port_; }
    void SetPort(int port) { port_ = port; }
    [[nodiscard]] int ActiveConnections() const { return static_cast<int>(peers_.size()); }
    // Greeting line sent to every new connection; empty sends none.
    [[nodiscard]] const std::string& Banner() const { return banner_; }
    void SetBanner(std::string banner) { banner_ = std::move(banner); }
    // Service name under which connections write to the activity log.
    [[nodiscard]] const std::string& TranscriptFileName() const { return transcriptFileName_; }
    void SetTranscriptFileName(std::string name) { transcriptFileName_ = std::move(name); }
    [[nodiscard]] const TServerLogEvent& OnLog() const { return onLog_; }
    void SetOnLog(TServerLogEvent handler) { onLog_ = std::move(handler); }

    // The IPv4 address (network order) of the peer of every live connection, in order of
    // acceptance, duplicates included.
    [[nodiscard]] const std::vector<IpAddress>& PeerAddresses() const { return peers_; }
    // The live connection objects, in order of acceptance.
    [[nodiscard]] std::vector<TVornServerSpawnedSocket*> Connections() const;
    // The connection object waiting for the cleanup timer, if any.
    [[nodiscard]] TVornServerSpawnedSocket* PendingFree() const { return pendingFree_; }
    // The serial number the next connection takes.
    [[nodiscard]] std::uint32_t NextSerial() const { return nextSerial_; }

protected:
    // The connection factory: one object for the accepted socket, which it takes over
    // (moves from `socket`). An exception drops the connection.
    virtual std::unique_ptr<TVornServerSpawnedSocket> CreateConnection(
        std::unique_ptr<TStreamSocket>&& socket) = 0;
    // Frees every connection object (after its closing steps). Subclasses call it from
    // their destructor, so that the connections go while the whole server still exists.
    void DestroyConnections();
    // Makes the listening socket: bound to `port` on the loopback interface, listening.
    // Answers its descriptor; raises EVornServerListen on failure.
    virtual int OpenListeningSocket(int port);

private:
    friend class TVornServerSpawnedSocket;
    class Listener;

    void Accept(int descriptor, const sockaddr_in& peer);
    std::uint32_t TakeSerial() { return nextSerial_++; }
    void ScheduleDestroy(std::uint32_t serial);
    void DestroyDoomed();
    void Destroy(std::uint32_t serial);
    void SetPendingFree(TVornServerSpawnedSocket* spawned);
    void CleanUpPendingFree();

    std::unique_ptr<Listener> listener_;
    int timeOut_ = 60000;
    int port_ = 25;
    std::string banner_;
    std::string transcriptFileName_ = "TVornServer";
    TServerLogEvent onLog_;
    std::uint32_t nextSerial_ = 1;
    std::vector<IpAddress> peers_;
    std::vector<std::unique_ptr<TVornServerSpawnedSocket>> connections_;
    TVornServerSpawnedSocket* pendingFree_ = nullptr;
    QTimer cleanupTimer_;
    // Connections whose end has come, freed from the event loop.
    std::vector<std::uint32_t> doomed_;
    QTimer destroyTimer_;
};

// One accepted connection. Reading and line processing stop once a close was requested;
// sending stops only when the connection is Closed or the socket is gone.
class TVornServerSpawnedSocket : public QObject {
public:
    // Takes over `socket`, which must be connected. The server's own steps (serial
    // number, peer address, log entry) are done here; subclasses do theirs in Start.
    TVornServerSpawnedSocket(TVornServer& server, std::unique_ptr<TStreamSocket>&& socket);
    ~TVornServerSpawnedSocket() override;
    TVornServerSpawnedSocket(const TVornServerSpawnedSocket&) = delete;
    TVornServerSpawnedSocket& operator=(const TVornServerSpawnedSocket&) = delete;

    // One line: "\r\n" is appended unless the text ends with it. Written to the log as
    // "Sent: ..." (detail 2) unless SendLines is running. Goes out in offers of at most
    // kSendOfferBytes as the peer takes them; when the peer takes nothing for TimeOut ms,
    // DoTimeOut follows.
    void SendLine(std::string_view text);
    // Every line with SendLine, without a log entry for each; nothing when Closed.
    // Answers whether it ran.
    bool SendLines(const std::vector<std::string>& lines);
    // The same for lines the connection may take over; with `byteStuff` a non-empty line
    // that starts with "." gets a second "." in front. The lines are freed as they go out.
    bool SendLines(std::vector<std::string>&& lines, bool byteStuff);
    // Closes the connection once what was sent has gone out.
    void CloseConnection();
    // Says goodbye ("<text> Gatemoor server signing off") and closes.
    virtual void SignOff(const std::string& text);
    // One activity-log entry: "(<serial>) <text>" under ServiceName, unless the server's
    // OnLog suppresses it.
    void Log(std::string_view text, std::uint8_t detail, bool error);
    [[nodiscard]] const std::string& ServiceName();

    [[nodiscard]] TVornServer& Server() const { return server_; }
    [[nodiscard]] std::int64_t Serial() const { return serial_; }
    [[nodiscard]] const std::string& PeerIP() const { return peerIp_; }
    [[nodiscard]] const TSockAddrIn& PeerAddress() const { return peerAddress_; }
    // The address the peer connected to (for a redirected mail program: 127.66.x.y).
    [[nodiscard]] const TSockAddrIn& LocalAddress() const { return localAddress_; }
    [[nodiscard]] bool Closed() const { return closed_; }
    [[nodiscard]] bool CloseRequested() const { return closeRequested_; }
    [[nodiscard]] bool PeerGone() const { return peerGone_; }
    [[nodiscard]] bool Greeted() const { return greeted_; }
    [[nodiscard]] bool Destroying() const { return destroying_; }
    // The errno of the failed read or send; 0 when none.
    [[nodiscard]] int LastError() const { return lastError_; }
    [[nodiscard]] const std::deque<std::string>& LineQueue() const { return lineQueue_; }
    [[nodiscard]] const std::string& PartialLine() const { return assembler_.Partial(); }
    // Bytes given to SendLine and SendLines that have not gone to the socket yet.
    [[nodiscard]] std::size_t PendingOutputBytes() const {
        return output_.Size() + (wire_.size() - wirePos_);
    }
    // The TLS session the connection runs over, if any.
    [[nodiscard]] tls::TTlsEngine* Tls() const { return tls_; }

protected:
    friend class TVornServer;

    // The subclass's steps for a new connection, once the object is complete.
    virtual void Start() {}
    // Idle too long, or sending stalled: logs and signs off.
    virtual void DoTimeOut();
    // One complete line from the peer.
    virtual void ProcessLine(const std::string& line) = 0;
    // Empties the line queue and the bytes held back.
    virtual void ClearInput();
    // The idle timer: greeting on the first tick, closing after a socket error, time-out.
    virtual void IdleTick();
    // Before the greeting; false suppresses it. `text` may be changed.
    virtual bool BeforeBanner(std::string& text);
    virtual void AfterBanner() {}
    // Before the object is freed, while it is whole: the subclass lets go of what it holds.
    virtual void BeforeFree() {}
    // The output fell to or below kOutputLowWater bytes after being above it, or ran dry.
    virtual void OutputDrained() {}
    // Closes the socket (graceful: what was sent goes out first).
    virtual void CloseSocket();

    // From now on received bytes go, unchanged and without line assembly, to
    // ProcessRawData; bytes held back from a line go first.
    void SetRawInput();
    [[nodiscard]] bool RawInput() const { return rawInput_; }
    virtual void ProcessRawData(std::string_view /*bytes*/) {}
    // Sends bytes unchanged and without a log entry.
    void SendRaw(std::string bytes);
    // From now on the peer's bytes go through `engine` (which the subclass owns and keeps
    // until the connection is freed), and so does what is sent: what was sent before goes
    // out as it is, first. Bytes received and held back from a line are handed to the
    // engine; complete lines still waiting mean the peer did not wait for the answer
    // before its handshake: false, and nothing changes.
    bool StartTls(tls::TTlsEngine* engine);
    // The engine's state changed after it took the peer's bytes (a ClientHello read, the
    // handshake done, the session failed or closed).
    virtual void TlsStateChanged() {}
    // Sends what the engine has for the peer now (after the subclass resumed or refused
    // its handshake).
    void FlushTls();
    // While held, complete lines wait in the queue instead of being processed (the peer's
    // next bytes may be a TLS handshake).
    void HoldLines(bool hold);
    // Between BeginBatch and EndBatch what is sent is only queued, and goes out together
    // at EndBatch: the answers to one read of the server leave in as few pieces as they fit.
    void BeginBatch();
    void EndBatch();
    // Sends what is queued now, inside a batch too.
    void FlushOutput();
    // While paused, nothing is read from the peer (it is held back by the network).
    void SetInputPaused(bool paused);
    [[nodiscard]] bool InputPaused() const { return inputPaused_; }

    static constexpr std::size_t kOutputHighWater = 1024 * 1024;
    static constexpr std::size_t kOutputLowWater = 256 * 1024;

private:
    void OnReceived(std::string_view bytes);
    void OnDisconnected();
    void OnBytesWritten();
    void OnSocketError(int error);
    void AssembleAndDispatch(std::string_view chunk);
    void DispatchLines();
    void Pump();
    void FinishClose();
    void SocketFailed(int kind, int code);
    void RestartIdle();
    void Dispose();
    // The bytes read from the socket, through the TLS session when there is one.
    void Receive(std::string_view bytes);
    [[nodiscard]] bool OutputCanGo() const;
    [[nodiscard]] bool HasPendingOutput() const;

    TVornServer& server_;
    std::unique_ptr<TStreamSocket> socket_;
    std::deque<std::string> lineQueue_;
    TLineAssembler assembler_;
    TOutputQueue output_;
    QTimer idleTimer_;
    int idleMs_ = 0;
    QTimer stallTimer_;
    bool destroying_ = false;
    bool disposed_ = false;
    bool greeted_ = false;
    bool peerGone_ = false;
    std::string peerIp_;
    TSockAddrIn peerAddress_{};
    TSockAddrIn localAddress_{};
    bool logSends_ = true;
    bool closed_ = false;
    bool closeRequested_ = false;
    bool socketClosing_ = false;
    bool rawInput_ = false;
    bool inputPaused_ = false;
    bool linesHeld_ = false;
    tls::TTlsEngine* tls_ = nullptr;
    // Bytes for the socket as they go on the wire (plain bytes queued before the TLS
    // session started, then its records): sent before anything else.
    std::string wire_;
    std::size_t wirePos_ = 0;
    int batching_ = 0;
    int lastError_ = 0;
    std::int64_t serial_ = -1;
    std::string serviceName_;
};

}  // namespace gatemoor
