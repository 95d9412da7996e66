// The outgoing TCP connection used wherever the program talks to a server as a client:
// the proxy's connection to the real mail server, the interception self-test and the
// uninstaller's survey mail. A small line-oriented interface with time-outs, connection
// attempts, a disconnect watchdog and error texts, over the proxy's own stream socket
// (TStreamSocket).
//
// The blocking operations (Connect, Readln, WriteData) let the main thread's events run
// while they wait and simply block on other threads. The event-driven operations
// (BeginConnect, TryReadln, WriteRaw, SetOnReadyRead) never wait; the proxy uses them.
// A connection to port 110 is announced in the outgoing POP address list while it is
// being made.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "util/VornUtilNet.h"

class QObject;
class QTimer;

namespace gatemoor::tls {
class TTlsEngine;
}

namespace gatemoor {

class TStreamSocket;

class TVornAbstractClientSocket {
public:
    using TNotifyEvent = std::function<void(TVornAbstractClientSocket& sender)>;
    using TErrorEvent =
        std::function<void(TVornAbstractClientSocket& sender, const std::string& text)>;
    // (data, "wrote <n> of <size> bytes", n, size)
    using TProgressEvent =
        std::function<void(void* data, const std::string& text, long long done, long long total)>;

    explicit TVornAbstractClientSocket(std::string name) : name_(std::move(name)) {}
    virtual ~TVornAbstractClientSocket() = default;
    TVornAbstractClientSocket(const TVornAbstractClientSocket&) = delete;
    TVornAbstractClientSocket& operator=(const TVornAbstractClientSocket&) = delete;

    [[nodiscard]] virtual int GetPort() const = 0;
    virtual void SetPort(int port) = 0;
    [[nodiscard]] virtual std::string GetHost() const = 0;
    virtual void SetHost(const std::string& host) = 0;
    // Milliseconds: the overall connect deadline and the read time-out. Default 60000.
    [[nodiscard]] virtual int GetTimeout() const { return timeout_; }
    virtual void SetTimeout(int milliseconds) { timeout_ = milliseconds; }
    // The host as an IPv4 address (network order), waiting at most 5000 ms for a name
    // lookup; 0 when it has none.
    [[nodiscard]] virtual IpAddress HostAddress() = 0;
    [[nodiscard]] virtual TNotifyEvent GetOnDisconnect() const { return onDisconnect_; }
    virtual void SetOnDisconnect(TNotifyEvent handler) { onDisconnect_ = std::move(handler); }
    [[nodiscard]] virtual TErrorEvent GetOnError() const { return onError_; }
    virtual void SetOnError(TErrorEvent handler) { onError_ = std::move(handler); }
    // Fires OnDisconnect when assigned.
    virtual void DoDisconnect(TVornAbstractClientSocket& sender);

    virtual bool Connect() = 0;
    virtual bool Connected() = 0;
    virtual bool Close() = 0;
    virtual bool Readln(std::string& line) = 0;
    virtual bool WriteLn(std::string_view line) = 0;
    virtual bool ReadData(std::string& stream) = 0;
    virtual bool WriteData(std::istream& stream, const TProgressEvent& progress,
                           void* progressData) = 0;

    [[nodiscard]] const std::string& Name() const { return name_; }
    [[nodiscard]] int MaxAttempts() const { return maxAttempts_; }
    void SetMaxAttempts(int attempts) { maxAttempts_ = attempts; }

protected:
    // Passes an error text to OnError when it is assigned.
    void ReportError(const std::string& text);

private:
    TNotifyEvent onDisconnect_;
    TErrorEvent onError_;
    int timeout_ = 60000;
    std::string name_;
    int maxAttempts_ = 5;
};

class TIndyClientSocket : public TVornAbstractClientSocket {
public:
    // The longest line read in one piece; longer lines are assembled from pieces.
    static constexpr std::size_t kDefaultMaxLineLength = 16384;
    static constexpr int kWatchdogMs = 500;

    explicit TIndyClientSocket(std::string name);
    // Drops an open connection without firing OnDisconnect; Close first for the event.
    ~TIndyClientSocket() override;

    [[nodiscard]] int GetPort() const override { return port_; }
    void SetPort(int port) override { port_ = port; }
    [[nodiscard]] std::string GetHost() const override { return host_; }
    void SetHost(const std::string& host) override { host_ = host; }
    [[nodiscard]] IpAddress HostAddress() override;
    // Stops the watchdog, then fires OnDisconnect.
    void DoDisconnect(TVornAbstractClientSocket& sender) override;

    // MaxAttempts attempts while the deadline (now + Timeout) has not passed; each attempt
    // is limited to Timeout, or to 10000 ms when Timeout / MaxAttempts is below 5000.
    // Reports "TIndyClientSocket.Connect excepted with <reason>" when none succeeds.
    // Port 0 answers false at once.
    bool Connect() override;
    // True while the connection is open; on a thread without an event loop it first
    // takes in waiting bytes and notices a peer that has closed.
    bool Connected() override;
    // Disconnects an open connection and fires OnDisconnect; nothing when not connected.
    bool Close() override;
    // The next line ended by CR LF, without it (lone CR and LF stay in the line). Waits in
    // 100 ms slices until Timeout has passed; a Timeout above 100 reports
    // "Readln Timed Out." when no line came.
    bool Readln(std::string& line) override;
    // Writes the line and CR LF.
    bool WriteLn(std::string_view line) override;
    // Appends everything received and not yet read (waiting at most 1 ms when nothing
    // is there); true when it appended anything.
    bool ReadData(std::string& stream) override;
    // Sends the stream from its start in blocks of 1024 bytes; stops (false) when the
    // progress hook says the calling worker must stop.
    bool WriteData(std::istream& stream, const TProgressEvent& progress,
                   void* progressData) override;

    // --- event-driven use -------------------------------------------------------------
    // The attempts of Connect without waiting: `done` is called later from the event
    // loop with the result (after OnError for a failure).
    void BeginConnect(std::function<void(bool connected)> done);
    // A complete line already received, without waiting.
    bool TryReadln(std::string& line);
    // Writes bytes unchanged.
    bool WriteRaw(std::string_view bytes);
    // Called whenever new bytes have arrived.
    void SetOnReadyRead(TNotifyEvent handler) { onReadyRead_ = std::move(handler); }
    // Bytes written but not yet taken by the network.
    [[nodiscard]] long long BytesToWrite() const;
    // Bytes received and not yet read as lines or data.
    [[nodiscard]] std::size_t BytesReceived() const;

    // From now on the connection runs through `engine` (the caller owns it and keeps it
    // while the socket lives): bytes received and not yet read are its first input, the
    // handshake starts, lines and data are read and written through it. `changed` is
    // called from the event loop when the engine's state changes (handshake done, failed,
    // closed). False when not connected.
    bool StartTls(tls::TTlsEngine* engine, TNotifyEvent changed);
    [[nodiscard]] tls::TTlsEngine* Tls() const { return tls_; }

    [[nodiscard]] std::size_t MaxLineLength() const { return maxLineLength_; }
    void SetMaxLineLength(std::size_t length) { maxLineLength_ = length < 4 ? 4 : length; }

private:
    struct Attempts;
    void ReplaceClient();
    bool WaitForConnected(int limitMs);
    void StartAttempt(const std::shared_ptr<Attempts>& attempts);
    void AttemptFailed(const std::shared_ptr<Attempts>& attempts, const std::string& reason);
    void FinishConnect(const std::shared_ptr<Attempts>& attempts, bool connected);
    void Announce(bool connecting);
    void StartWatchdog(bool on);
    void OnBytes(std::string_view bytes);
    void ResumeReading();
    bool WriteBytes(std::string_view bytes, const char* operation);
    bool WriteToSocket(std::string_view bytes, const char* operation);
    bool IsOpen() const;
    void FlushTls();
    void NoticeTlsState();

    std::unique_ptr<QObject> context_;
    std::unique_ptr<TStreamSocket> client_;
    QTimer* watchdog_ = nullptr;
    std::string host_;
    int port_ = 0;
    std::size_t maxLineLength_ = kDefaultMaxLineLength;
    // Received bytes not yet handed out: `received_` from `readPos_` on; the front of an
    // over-long line waits in `carry_`. `scanPos_` is where the search for CR LF goes on.
    std::string received_;
    std::size_t readPos_ = 0;
    std::size_t scanPos_ = 0;
    std::string carry_;
    bool lastReadTimedOut_ = false;
    bool disconnectFired_ = true;  // nothing to fire until a connection is made
    TNotifyEvent onReadyRead_;
    std::shared_ptr<Attempts> connecting_;
    tls::TTlsEngine* tls_ = nullptr;
    TNotifyEvent onTlsChanged_;
    int tlsStateSeen_ = -1;
};

// The class that callers create.
class TVornClientSocket : public TIndyClientSocket {
public:
    using TIndyClientSocket::TIndyClientSocket;
};

}  // namespace gatemoor
