#include "network/StreamSocket.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

namespace gatemoor {
namespace {

// Queued bytes already sent are dropped from the front once there are this many.
constexpr std::size_t kCompactBytes = 64 * 1024;

// One read buffer per thread: the bytes are handed on during the call and never kept.
// A read made while the buffer is in use (a handler that waits for another socket) gets
// a buffer of its own.
struct TReadBuffer {
    std::unique_ptr<char[]> bytes;
    bool busy = false;
};

class TBorrowedBuffer {
public:
    TBorrowedBuffer() {
        thread_local TReadBuffer shared;
        if (!shared.busy) {
            if (!shared.bytes) shared.bytes = std::make_unique<char[]>(TStreamSocket::kReadBytes);
            shared.busy = true;
            shared_ = &shared;
            data_ = shared.bytes.get();
        } else {
            own_ = std::make_unique<char[]>(TStreamSocket::kReadBytes);
            data_ = own_.get();
        }
    }
    ~TBorrowedBuffer() {
        if (shared_ != nullptr) shared_->busy = false;
    }
    TBorrowedBuffer(const TBorrowedBuffer&) = delete;
    TBorrowedBuffer& operator=(const TBorrowedBuffer&) = delete;
    [[nodiscard]] char* Data() const { return data_; }

private:
    TReadBuffer* shared_ = nullptr;
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
};

void NoDelay(int fd) {
    // Each answer goes out at once, not after the acknowledgement of the one before.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool PeerGoneError(int error) {
    return error == ECONNRESET || error == EPIPE;
}

int PollFor(int fd, short events, int limitMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, limitMs < 0 ? 0 : limitMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 ? entry.revents : 0;
    }
}

}  // namespace

TStreamSocket::TStreamSocket() = default;

TStreamSocket::~TStreamSocket() {
    life_.reset();
    Close(false);
}

std::string TStreamSocket::ErrorText() const {
    if (error_ == kConnectDeadlineError && connectDeadlinePassed_) return "Connect timed out.";
    return TextOf(error_);
}

std::string TStreamSocket::TextOf(int error) {
    switch (error) {
        case 0:
            return {};
        case ETIMEDOUT:
            return "Connection timed out";
        case ECONNREFUSED:
            return "Connection refused";
        case ENETUNREACH:
            return "Network unreachable";
        case EHOSTUNREACH:
            return "Host unreachable";
        case ECONNRESET:
        case EPIPE:
            return "The remote host closed the connection";
        default:
            return std::strerror(error);
    }
}

// --- notifiers -----------------------------------------------------------------------------

void TStreamSocket::Want(bool read, bool write) {
    // A notifier is made on first need and switched only when its wish changes: every
    // switch costs the glib event loop a wake-up.
    const auto set = [this](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type,
                            bool on) {
        if (!notifier) {
            if (!on) return;
            notifier = std::make_unique<QSocketNotifier>(type);
            if (type == QSocketNotifier::Read)
                QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                                 [this] { OnReadable(); });
            else
                QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                                 [this] { OnWritable(); });
        }
        if (notifier->isEnabled() == on && (!on || notifier->socket() == fd_)) return;
        if (on && notifier->socket() != fd_) {
            notifier->setEnabled(false);
            notifier->setSocket(fd_);
        }
        notifier->setEnabled(on);
    };
    set(readNotifier_, QSocketNotifier::Read, read && fd_ >= 0);
    set(writeNotifier_, QSocketNotifier::Write, write && fd_ >= 0);
}

// --- connecting ----------------------------------------------------------------------------

void TStreamSocket::Adopt(int descriptor, const sockaddr_in& peer, const sockaddr_in& local) {
    Close(false);
    ++generation_;
    fd_ = descriptor;
    peer_ = peer;
    local_ = local;
    error_ = 0;
    state_ = TState::Connected;
    Want(reading_, false);
}

void TStreamSocket::ConnectTo(const sockaddr_in& address, int deadlineMs) {
    Close(false);
    ++generation_;
    error_ = 0;
    connectDeadlinePassed_ = false;
    connectedNow_ = false;
    state_ = TState::Connecting;
    if (!deadline_) {
        deadline_ = std::make_unique<QTimer>();
        deadline_->setSingleShot(true);
        QObject::connect(deadline_.get(), &QTimer::timeout, deadline_.get(), [this] {
            if (state_ != TState::Connecting) return;
            if (error_ != 0) {
                Fail(error_);
            } else if (connectedNow_ || (fd_ >= 0 && PollFor(fd_, POLLOUT, 0) != 0)) {
                ConnectFinished();
            } else {
                connectDeadlinePassed_ = true;
                Fail(kConnectDeadlineError);
            }
        });
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        deadline_->start(0);  // reported from the event loop, as every outcome
        return;
    }
    NoDelay(fd_);
    int result = 0;
    do {
        result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINPROGRESS) {
        error_ = errno;
        deadline_->start(0);
        return;
    }
    // On loopback the handshake has usually finished by the time connect returns: one
    // look spares switching the write notifier on and off (two wake-ups of the event
    // loop). The outcome still comes from the event loop, by a timer, which wakes
    // nothing.
    const int revents = result == 0 ? POLLOUT : PollFor(fd_, POLLOUT, 0);
    if (revents != 0) {
        connectedNow_ = (revents & (POLLERR | POLLHUP)) == 0;
        // The read notifier goes on now, in the same turn of the loop as whatever made
        // this connect (an accepted connection's notifier): one wake-up serves both.
        // Bytes that come before the timer has fired report the connect first.
        if (connectedNow_) Want(reading_, false);
        deadline_->start(0);
        return;
    }
    Want(false, true);
    deadline_->start(deadlineMs < 0 ? 0 : deadlineMs);
}

void TStreamSocket::ConnectFinished() {
    int error = 0;
    socklen_t size = sizeof error;
    if (connectedNow_)
        connectedNow_ = false;
    else if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0) {
        Fail(error);
        return;
    }
    if (deadline_) deadline_->stop();
    state_ = TState::Connected;
    Want(reading_, BytesToWrite() > 0);
    if (handlers_.connected) handlers_.connected();
}

bool TStreamSocket::WaitForConnected(int limitMs) {
    if (state_ == TState::Connecting) {
        if (error_ != 0) {
            Fail(error_);
        } else if (connectedNow_) {
            ConnectFinished();
        } else if (fd_ >= 0) {
            const int revents = PollFor(fd_, POLLOUT, limitMs);
            if (revents != 0) ConnectFinished();
        }
    }
    return state_ == TState::Connected;
}

// --- reading -------------------------------------------------------------------------------

void TStreamSocket::SetReading(bool on) {
    if (reading_ == on) return;
    reading_ = on;
    if (state_ == TState::Connected) Want(on, BytesToWrite() > 0);
}

void TStreamSocket::OnReadable() {
    const std::weak_ptr<int> alive = Alive();
    const unsigned generation = generation_;
    if (state_ == TState::Connecting && connectedNow_) {
        ConnectFinished();
        if (alive.expired() || !Same(generation)) return;
    }
    if (state_ != TState::Connected) return;
    TBorrowedBuffer buffer;
    for (int read = 0; read < 2;) {
        const ssize_t count = ::recv(fd_, buffer.Data(), kReadBytes, 0);
        if (count > 0) {
            if (handlers_.received)
                handlers_.received(std::string_view(buffer.Data(), static_cast<std::size_t>(count)));
            if (alive.expired() || !Same(generation) || state_ != TState::Connected || !reading_)
                return;
            if (static_cast<std::size_t>(count) < kReadBytes) return;
            ++read;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (count < 0 && !PeerGoneError(errno)) {
            Fail(errno);
            return;
        }
        // The peer closed (or reset): what is queued still goes, as far as it is taken.
        if (count < 0 || BytesToWrite() == 0) {
            Close(true);
            return;
        }
        state_ = TState::Closing;
        Want(false, true);
        return;
    }
}

bool TStreamSocket::WaitForReadable(int limitMs) {
    // Held back, the peer waits: a blocking user's wait takes no more than the loop would.
    if (state_ != TState::Connected || !reading_) return false;
    if (PollFor(fd_, POLLIN, limitMs) == 0) return false;
    OnReadable();
    return true;
}

// --- writing -------------------------------------------------------------------------------

long long TStreamSocket::Write(std::string_view bytes) {
    if (state_ != TState::Connected) {
        errno = ENOTCONN;
        return -1;
    }
    if (BytesToWrite() > 0) {
        queue_.append(bytes);
        return 0;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const std::size_t asked = bytes.size() - sent;
        const ssize_t count = ::send(fd_, bytes.data() + sent, asked, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            // Less than asked for: the kernel's buffer is full, and another send would
            // only say so.
            if (static_cast<std::size_t>(count) < asked) break;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        break;
    }
    if (sent < bytes.size()) {
        queue_.assign(bytes.substr(sent));
        queuePos_ = 0;
        Want(reading_, true);
    }
    return static_cast<long long>(sent);
}

void TStreamSocket::OnWritable() {
    if (state_ == TState::Connecting) {
        ConnectFinished();
        return;
    }
    Flush();
}

void TStreamSocket::Flush() {
    if (state_ != TState::Connected && state_ != TState::Closing) return;
    bool progressed = false;
    while (BytesToWrite() > 0) {
        const ssize_t count = ::send(fd_, queue_.data() + queuePos_, BytesToWrite(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            const bool whole = static_cast<std::size_t>(count) == BytesToWrite();
            queuePos_ += static_cast<std::size_t>(count);
            progressed = true;
            if (!whole) break;  // the kernel's buffer is full: the write notifier says when not
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (count < 0 && PeerGoneError(errno)) {
            Close(true);
        } else {
            Fail(count < 0 ? errno : EIO);
        }
        return;
    }
    if (BytesToWrite() == 0) {
        queue_.clear();
        queuePos_ = 0;
        if (state_ == TState::Closing) {
            Close(true);
            return;
        }
        Want(reading_, false);
    } else if (queuePos_ >= kCompactBytes && queuePos_ * 2 >= queue_.size()) {
        queue_.erase(0, queuePos_);
        queuePos_ = 0;
    }
    if (progressed && handlers_.written) handlers_.written();
}

bool TStreamSocket::WaitForBytesWritten(int limitMs) {
    if (BytesToWrite() == 0) return false;
    if (state_ != TState::Connected && state_ != TState::Closing) return false;
    const std::size_t before = BytesToWrite();
    if (PollFor(fd_, POLLOUT, limitMs) == 0) return false;
    const std::weak_ptr<int> alive = Alive();
    Flush();
    return !alive.expired() && (BytesToWrite() < before || state_ == TState::Unconnected);
}

// --- closing -------------------------------------------------------------------------------

void TStreamSocket::Fail(int error) {
    error_ = error;
    const std::weak_ptr<int> alive = Alive();
    const unsigned generation = generation_;
    if (handlers_.failed) handlers_.failed(error);
    if (alive.expired() || !Same(generation)) return;
    Close(true);
}

void TStreamSocket::DisconnectFromHost() {
    if (state_ == TState::Connecting) {
        Close(false);
        return;
    }
    if (state_ != TState::Connected) return;
    if (BytesToWrite() == 0) {
        Close(true);
        return;
    }
    state_ = TState::Closing;
    Want(false, true);
}

void TStreamSocket::Abort() {
    Close(true);
}

void TStreamSocket::Reset() {
    Close(false);
}

void TStreamSocket::Close(bool notify) {
    const bool wasOpen = state_ == TState::Connected || state_ == TState::Closing;
    if (deadline_) deadline_->stop();
    if (fd_ >= 0) {
        Want(false, false);
        ::close(fd_);
        fd_ = -1;
    }
    state_ = TState::Unconnected;
    queue_.clear();
    queuePos_ = 0;
    if (notify && wasOpen && handlers_.disconnected) handlers_.disconnected();
}

}  // namespace gatemoor
