// A non-blocking TCP stream socket of the proxy's own, over QSocketNotifier: a
// descriptor, a read notifier that stays on while the socket is connected and reading,
// a write notifier switched on only while the kernel has not taken everything, and the
// queue of bytes it has not taken yet.
//
// Qt's QTcpSocket costs a connection about thirty system calls that the relay does not
// need: an ioctl(FIONREAD) before every read, type and option probes on every new
// socket, and a notifier switched on and off around reads and writes, each switch waking
// the desktop's glib event loop through its eventfd twice. This socket reads once into a
// large buffer per notification (a second time only when the first filled it), writes
// straight to the kernel, and touches its notifiers only when the kernel pushes back.
//
// Events come through plain callbacks on the socket's thread. A callback may destroy the
// socket; the socket notices and touches nothing of itself afterwards.
#pragma once

#include <netinet/in.h>

#include <QTimer>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QSocketNotifier;

namespace gatemoor {

class TStreamSocket {
public:
    enum class TState { Unconnected, Connecting, Connected, Closing };

    struct THandlers {
        // Bytes read; the view is valid only during the call.
        std::function<void(std::string_view bytes)> received;
        // A connect started with ConnectTo succeeded.
        std::function<void()> connected;
        // The kernel took queued bytes (some or all).
        std::function<void()> written;
        // The connection ended: the peer closed (and what was queued has gone), a close
        // finished, an error, or Abort. Once per connection.
        std::function<void()> disconnected;
        // A connect failed or timed out, or a read or write failed. The socket is still
        // in its state during the call; it closes itself (disconnected) afterwards.
        std::function<void(int error)> failed;
    };

    // The most a notification reads: one read into a buffer of this size, a second read
    // only when the first filled it.
    static constexpr std::size_t kReadBytes = 256 * 1024;
    // The error a connect reports when its deadline passed.
    static constexpr int kConnectDeadlineError = ETIMEDOUT;

    TStreamSocket();
    ~TStreamSocket();
    TStreamSocket(const TStreamSocket&) = delete;
    TStreamSocket& operator=(const TStreamSocket&) = delete;

    void SetHandlers(THandlers handlers) { handlers_ = std::move(handlers); }

    // Takes over a connected, non-blocking descriptor (an accepted connection) and the
    // addresses of its two ends.
    void Adopt(int descriptor, const sockaddr_in& peer, const sockaddr_in& local);
    // Starts a non-blocking connect; the outcome comes through `connected` or `failed`,
    // always from the event loop, never from this call. `deadlineMs` bounds the wait
    // (failed with kConnectDeadlineError).
    void ConnectTo(const sockaddr_in& address, int deadlineMs);
    // Waits for a connect begun with ConnectTo without an event loop: at most `limitMs`.
    // True once connected; the outcome's callback has then run.
    bool WaitForConnected(int limitMs);

    [[nodiscard]] TState State() const { return state_; }
    [[nodiscard]] bool IsConnected() const { return state_ == TState::Connected; }
    // The ends of an adopted connection.
    [[nodiscard]] const sockaddr_in& PeerAddress() const { return peer_; }
    [[nodiscard]] const sockaddr_in& LocalAddress() const { return local_; }
    // The last error (an errno value); 0 when none.
    [[nodiscard]] int Error() const { return error_; }
    // What the last error means, in the words of the socket layer the program used
    // before ("Connection refused", "Connect timed out.").
    [[nodiscard]] std::string ErrorText() const;
    // The same for any errno value.
    [[nodiscard]] static std::string TextOf(int error);

    // While off, nothing is read: the peer is held back by the network.
    void SetReading(bool on);
    [[nodiscard]] bool Reading() const { return reading_; }
    // Reads what has arrived now, without the event loop (a blocking user's wait): the
    // bytes go through `received`, an end through `disconnected`. Waits at most
    // `limitMs` for something to arrive. True when anything happened.
    bool WaitForReadable(int limitMs);

    // Sends what the kernel takes now and queues the rest (sent as the peer takes it).
    // Answers the bytes the kernel took at once, or -1 when the send failed (errno set;
    // nothing is queued, the socket is as it was).
    long long Write(std::string_view bytes);
    // Bytes queued that the kernel has not taken yet.
    [[nodiscard]] std::size_t BytesToWrite() const { return queue_.size() - queuePos_; }
    // Waits without the event loop until the queue has gone or `limitMs` passed.
    bool WaitForBytesWritten(int limitMs);

    // Closes once the queue has gone (disconnected follows); at once when it is empty.
    void DisconnectFromHost();
    // Closes at once, dropping the queue; disconnected follows when it was connected.
    void Abort();
    // Closes at once without any callback.
    void Reset();

private:
    void OnReadable();
    void OnWritable();
    void ConnectFinished();
    void Flush();
    void Fail(int error);
    void Close(bool notify);
    void Want(bool read, bool write);
    [[nodiscard]] std::weak_ptr<int> Alive() const { return life_; }
    // Whether the connection `generation` is still the socket's (a callback may have
    // closed it and started another).
    [[nodiscard]] bool Same(unsigned generation) const { return generation == generation_; }

    THandlers handlers_;
    int fd_ = -1;
    TState state_ = TState::Unconnected;
    int error_ = 0;
    unsigned generation_ = 0;
    bool reading_ = true;
    bool connectDeadlinePassed_ = false;
    bool connectedNow_ = false;  // the connect finished before ConnectTo returned
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    std::unique_ptr<QTimer> deadline_;
    sockaddr_in peer_{};
    sockaddr_in local_{};
    std::string queue_;
    std::size_t queuePos_ = 0;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace gatemoor
