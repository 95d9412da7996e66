#include "platform/BusEndpoint.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/WindowBusWire.h"

namespace gatemoor::platform {
namespace {

using bus_internal::Frame;

// Connections one endpoint keeps open at once; further ones are closed as they come.
// Every sender is this user's own process (the folder is private), and announcements
// queue on the library's lock, so this is far above what any session needs.
constexpr std::size_t kMaxConnections = 256;
// How long the main thread waits for the bus thread to take in what has arrived.
constexpr auto kTakeInWait = std::chrono::seconds(2);

// One accepted connection. Sent messages keep a reference so that the answer goes back
// on the connection they came from; the descriptor closes with the last reference.
struct Connection {
    int fd = -1;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

struct Queued {
    BusMessage message;
    std::shared_ptr<Connection> replyTo;  // set for sent messages
};

std::mutex gRegistryMutex;
std::map<std::string, BusEndpoint*>& LocalEndpoints() {
    static std::map<std::string, BusEndpoint*> endpoints;
    return endpoints;
}
std::atomic<unsigned> gSerial{0};

void Reply(const std::shared_ptr<Connection>& connection, std::int64_t result) {
    if (connection && connection->fd >= 0)
        (void)::send(connection->fd, &result, sizeof result, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::int64_t RunHandler(const BusEndpoint::Handler& handler, const BusMessage& message) {
    if (!handler) return 0;
    try {
        return handler(message);
    } catch (...) {
        // A handler on the bus thread has nobody to hand its failure to.
        return 0;
    }
}

}  // namespace

// The bus thread accepts connections and reads every frame as it arrives. Messages with
// a handler of their own are answered right there; the rest go to the queue, which the
// main thread dispatches through the Qt event loop.
struct BusEndpoint::Impl {
    Handler handler;
    BusWindow window;
    std::string descriptorPath;
    std::string error;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread busThread;
    std::atomic<bool> stopping{false};
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    unsigned serial = 0;  // registration order within this process

    // The bus thread's own.
    std::map<int, std::shared_ptr<Connection>> connections;
    std::vector<Frame> readBuffer = std::vector<Frame>(bus_internal::kMaxFramesPerPacket);

    // Shared with the main thread, under `mutex`.
    std::mutex mutex;
    std::condition_variable takenIn;
    std::deque<Queued> queue;
    std::map<std::uint32_t, Handler> busThreadHandlers;
    bool dispatchScheduled = false;
    std::uint64_t takeInRequested = 0;
    std::uint64_t takeInDone = 0;

    bool Register(const std::string& className, const std::string& title) {
        const std::string folder = WindowBusFolder();
        if (folder.empty()) {
            error = WindowBusFolderProblem();
            return false;
        }
        serial = gSerial.fetch_add(1) + 1;
        const std::string base =
            folder + "/w" + std::to_string(::getpid()) + "-" + std::to_string(serial);
        window =
            BusWindow{base + ".sock", className, title, static_cast<std::uint32_t>(::getpid())};
        sockaddr_un address{};
        if (window.endpointPath.size() >= sizeof(address.sun_path)) {
            error = "bus folder path too long: " + folder;
            return false;
        }
        listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0) return Fail("socket");
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, window.endpointPath.c_str(), window.endpointPath.size() + 1);
        ::unlink(window.endpointPath.c_str());
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return Fail("bind " + window.endpointPath);
        if (::listen(listenFd, 64) != 0) return Fail("listen");
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) return Fail("eventfd");
        // The descriptor appears last and atomically: whoever finds it can connect.
        descriptorPath = base + ".win";
        const std::string temporary = base + ".tmp";
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (!file) return Fail("create " + temporary);
        std::fprintf(file, "%s\n%s\n%u\n", className.c_str(), title.c_str(), window.processId);
        if (std::fclose(file) != 0 || std::rename(temporary.c_str(), descriptorPath.c_str()) != 0)
            return Fail("write " + descriptorPath);
        busThread = std::thread([this] { Run(); });
        return true;
    }

    bool Fail(const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    }

    void Wake() {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // --- the bus thread -----------------------------------------------------------------

    void Run() {
        std::vector<pollfd> watched;
        while (!stopping.load()) {
            watched.clear();
            watched.push_back({wakeFd, POLLIN, 0});
            watched.push_back({listenFd, POLLIN, 0});
            for (const auto& [fd, connection] : connections)
                watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
            if (watched[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
            }
            if (stopping.load()) break;
            std::uint64_t requested = 0;
            {
                std::lock_guard lock(mutex);
                if (takeInRequested > takeInDone) requested = takeInRequested;
            }
            // One connection a wake-up: the next poll tells of any other, where taking
            // them all would cost every wake-up a failing accept.
            if (watched[1].revents & POLLIN) Accept(1);
            for (std::size_t i = 2; i < watched.size(); ++i)
                if (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadConnection(watched[i].fd);
            if (requested != 0) {
                // The main thread wants everything that has arrived by now in the queue.
                Accept(std::numeric_limits<std::size_t>::max());
                std::vector<int> fds;
                for (const auto& [fd, connection] : connections)
                    fds.push_back(fd);
                for (int fd : fds)
                    ReadConnection(fd);
                std::lock_guard lock(mutex);
                takeInDone = requested;
                takenIn.notify_all();
            }
            ScheduleDispatch();
        }
        connections.clear();
    }

    // Takes up to `most` waiting connections, each read at once.
    void Accept(std::size_t most) {
        for (std::size_t taken = 0; taken < most; ++taken) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            if (connections.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            auto connection = std::make_shared<Connection>();
            connection->fd = fd;
            connections[fd] = std::move(connection);
            ReadConnection(fd);
        }
    }

    // Takes every frame that has arrived on one connection: answers those with a handler
    // of their own, queues the rest.
    void ReadConnection(int fd) {
        auto it = connections.find(fd);
        if (it == connections.end()) return;
        std::shared_ptr<Connection> connection = it->second;
        const std::size_t capacity = readBuffer.size() * sizeof(Frame);
        bool sent = false;
        for (;;) {
            // A sent frame comes on a connection of its own, whose sender waits for the
            // answer and then closes: nothing more comes on it, and waiting for its end
            // would cost the thread another wake-up. (Posts share kept connections.)
            if (sent) {
                connections.erase(fd);
                return;
            }
            const ssize_t n = ::recv(fd, readBuffer.data(), capacity, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // peer closed or failed; a queued answer may still need it
                connections.erase(fd);
                return;
            }
            if (n % static_cast<ssize_t>(sizeof(Frame)) != 0) continue;  // not ours: ignore it
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(Frame); ++i) {
                const Frame& frame = readBuffer[i];
                if (frame.magic != bus_internal::kMagic) continue;
                const BusMessage message{frame.message, frame.wParam, frame.lParam,
                                         frame.senderProcessId,
                                         frame.kind == bus_internal::kKindSend};
                sent = sent || message.isSent;
                Handler own;
                {
                    std::lock_guard lock(mutex);
                    if (auto found = busThreadHandlers.find(message.message);
                        found != busThreadHandlers.end())
                        own = found->second;
                    else
                        queue.push_back({message, message.isSent ? connection : nullptr});
                }
                if (own) {
                    const std::int64_t result = RunHandler(own, message);
                    if (message.isSent) Reply(connection, result);
                }
            }
        }
    }

    void ScheduleDispatch() {
        {
            std::lock_guard lock(mutex);
            if (dispatchScheduled || queue.empty()) return;
            dispatchScheduled = true;
        }
        auto* app = QCoreApplication::instance();
        if (!app) return;
        std::weak_ptr<bool> guard = alive;
        QMetaObject::invokeMethod(
            app,
            [this, guard] {
                if (guard.expired()) return;
                {
                    std::lock_guard lock(mutex);
                    dispatchScheduled = false;
                }
                DispatchQueue();
            },
            Qt::QueuedConnection);
    }

    // --- the main thread ----------------------------------------------------------------

    // Waits until the bus thread has taken in everything that had arrived when called.
    void TakeInArrived() {
        if (!busThread.joinable()) return;
        std::unique_lock lock(mutex);
        const std::uint64_t ticket = ++takeInRequested;
        Wake();
        takenIn.wait_for(lock, kTakeInWait, [&] { return takeInDone >= ticket; });
    }

    std::optional<Queued> PopFront() {
        std::lock_guard lock(mutex);
        if (queue.empty()) return std::nullopt;
        Queued item = std::move(queue.front());
        queue.pop_front();
        return item;
    }

    // A handler may run a nested event loop; taking each item off the queue before
    // calling it keeps nested dispatches from handling it twice.
    void DispatchQueue() {
        std::weak_ptr<bool> guard = alive;
        while (auto item = PopFront()) {
            const std::int64_t result = handler ? handler(item->message) : 0;
            if (guard.expired()) return;  // the handler destroyed its own endpoint
            if (item->message.isSent) Reply(item->replyTo, result);
        }
    }

    void Unregister() {
        if (busThread.joinable()) {
            stopping = true;
            Wake();
            busThread.join();
        }
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
        if (wakeFd >= 0) ::close(wakeFd);
        wakeFd = -1;
        if (!descriptorPath.empty()) ::unlink(descriptorPath.c_str());
        if (!window.endpointPath.empty()) ::unlink(window.endpointPath.c_str());
        std::lock_guard lock(mutex);
        queue.clear();
    }
};

namespace {

std::optional<std::int64_t> HandleLocalSend(const std::string& path, const BusMessage& message) {
    BusEndpoint* endpoint = nullptr;
    {
        std::lock_guard lock(gRegistryMutex);
        auto it = LocalEndpoints().find(path);
        if (it == LocalEndpoints().end()) return std::nullopt;
        endpoint = it->second;
    }
    // Only the endpoint's own thread may call straight in; others go through the socket.
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return std::nullopt;
    return endpoint->DispatchDirect(message);
}

}  // namespace

BusEndpoint::BusEndpoint(std::string className, std::string title, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (impl_->Register(className, title)) {
        std::lock_guard lock(gRegistryMutex);
        LocalEndpoints()[impl_->window.endpointPath] = this;
        bus_internal::SetLocalSendHandler(&HandleLocalSend);
    } else {
        impl_->Unregister();
    }
}

BusEndpoint::~BusEndpoint() {
    {
        std::lock_guard lock(gRegistryMutex);
        LocalEndpoints().erase(impl_->window.endpointPath);
    }
    impl_->alive.reset();
    impl_->Unregister();
}

bool BusEndpoint::IsRegistered() const {
    return impl_->listenFd >= 0;
}
const std::string& BusEndpoint::ErrorText() const {
    return impl_->error;
}
const BusWindow& BusEndpoint::Window() const {
    return impl_->window;
}

void BusEndpoint::AnswerOnBusThread(std::uint32_t message, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->busThreadHandlers[message] = std::move(handler);
}

std::optional<BusMessage> BusEndpoint::PeekMessage(std::uint32_t first, std::uint32_t last,
                                                   bool remove) {
    impl_->TakeInArrived();
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const bool any = first == 0 && last == 0;
        if (!any && (it->message.message < first || it->message.message > last)) continue;
        BusMessage found = it->message;
        if (remove) {
            if (found.isSent) Reply(it->replyTo, 0);
            queue.erase(it);
        }
        return found;
    }
    return std::nullopt;
}

void BusEndpoint::DispatchPending() {
    impl_->TakeInArrived();
    impl_->DispatchQueue();
}

std::size_t BusEndpoint::PendingCount() {
    impl_->TakeInArrived();
    std::lock_guard lock(impl_->mutex);
    return impl_->queue.size();
}

std::int64_t BusEndpoint::DispatchDirect(const BusMessage& message) {
    Handler own;
    {
        std::lock_guard lock(impl_->mutex);
        if (auto found = impl_->busThreadHandlers.find(message.message);
            found != impl_->busThreadHandlers.end())
            own = found->second;
    }
    if (own) return RunHandler(own, message);
    return impl_->handler ? impl_->handler(message) : 0;
}

BusEndpoint* BusEndpoint::FindLocal(std::string_view className) {
    std::lock_guard lock(gRegistryMutex);
    BusEndpoint* newest = nullptr;
    unsigned newestSerial = 0;
    for (const auto& [path, endpoint] : LocalEndpoints()) {
        if (!wire::EqualsIgnoringCase(endpoint->impl_->window.className, className)) continue;
        if (!newest || endpoint->impl_->serial > newestSerial) {
            newest = endpoint;
            newestSerial = endpoint->impl_->serial;
        }
    }
    return newest;
}

}  // namespace gatemoor::platform
