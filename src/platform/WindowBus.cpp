#include "platform/WindowBus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/WindowBusWire.h"

namespace gatemoor::platform {
namespace {

using bus_internal::Frame;

// How long a post may wait for room in a full queue before it is dropped. A window
// whose queue stays full gets later posts dropped at once until it drains.
constexpr int kPostRoomWaitMs = 200;

// A scan of the bus made this soon after the folder last changed is not kept: the file
// clock's tick is a few milliseconds, so a window that registered just after the scan
// may have left the folder's time as it was.
constexpr std::int64_t kUntrustedChangeNs = 100'000'000;
// A kept window is taken as it is for this long before the folder is looked at again:
// the transcript asks for every line, a dozen times a connection.
constexpr std::int64_t kKeptWindowCheckNs = 100'000'000;

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return Nanoseconds(now);
}

std::atomic<bus_internal::LocalSendHandler> gLocalSend{nullptr};

Frame MakeFrame(std::uint32_t kind, std::uint32_t message, std::uint64_t wParam,
                std::int64_t lParam) {
    return wire::MakeFrame(kind, message, wParam, lParam);
}

// Connections for posting, kept open so that the posts of one sender arrive in order.
class PostConnections {
public:
    bool Post(const BusWindow& window, const Frame* frames, std::size_t count) {
        const std::string& path = window.endpointPath;
        const std::size_t bytes = count * sizeof(Frame);
        std::lock_guard lock(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            Entry& entry = entries_[path];
            if (entry.fd < 0)
                entry = Entry{wire::ConnectEndpoint(path.c_str(), window.processId), false};
            if (entry.fd < 0) {
                entries_.erase(path);
                return false;
            }
            ssize_t sent = ::send(entry.fd, frames, bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent == static_cast<ssize_t>(bytes)) {
                entry.congested = false;
                return true;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!entry.congested && wire::WaitReady(entry.fd, POLLOUT, kPostRoomWaitMs) &&
                    ::send(entry.fd, frames, bytes, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        static_cast<ssize_t>(bytes))
                    return true;
                entry.congested = true;
                return false;
            }
            // The window went away (or was re-registered): reconnect once.
            ::close(entry.fd);
            entries_.erase(path);
        }
        return false;
    }

private:
    struct Entry {
        int fd = -1;
        bool congested = false;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

PostConnections& Posts() {
    static auto* connections = new PostConnections;  // outlives every static destructor
    return *connections;
}

struct ListedWindow {
    std::int64_t stamp;
    BusWindow window;
};

bool CollectWindow(const wire::FoundWindow& found, void* context) {
    auto& listed = *static_cast<std::vector<ListedWindow>*>(context);
    listed.push_back({found.stamp,
                      BusWindow{found.endpointPath, std::string(found.descriptor.className),
                                std::string(found.descriptor.title), found.descriptor.processId}});
    return true;
}

}  // namespace

std::string WindowBusFolder() {
    char folder[wire::kPathCapacity * 4];
    if (!wire::BusFolder(folder, sizeof folder, true)) return {};
    return folder;
}

std::string WindowBusFolderProblem() {
    char folder[wire::kPathCapacity * 4];
    if (!wire::BusFolderPath(folder, sizeof folder)) return "the window bus's folder name is too long";
    (void)::mkdir(folder, 0700);
    const wire::PrivacyCheck check = wire::CheckPrivateFolder(folder);
    return check.problem == wire::Privacy::Ok
               ? std::string()
               : PrivacyProblemText("the runtime folder", folder, check, true);
}

std::string PrivacyProblemText(std::string_view what, const std::string& path,
                               const wire::PrivacyCheck& check, bool folder) {
    const std::string named = std::string(what) + " " + path;
    const std::string remove = folder ? "rm -r " + path : "rm " + path;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", check.mode);
    switch (check.problem) {
        case wire::Privacy::Ok: return {};
        case wire::Privacy::Missing: return named + " is missing";
        case wire::Privacy::Link:
            return named + " is a symbolic link, which others could point anywhere: remove the "
                           "link (" + remove + ") and start Gatemoor again";
        case wire::Privacy::WrongType:
            return named + " is not a " + (folder ? "folder" : "plain file") +
                   ": remove it (" + remove + ") and start Gatemoor again";
        case wire::Privacy::OtherOwner:
            return named + " belongs to another user (uid " + std::to_string(check.owner) +
                   "), who could plant files in it or read it: have it removed (sudo " + remove +
                   ")" + (folder ? " or set XDG_RUNTIME_DIR to a folder of your own" : "") +
                   ", then start Gatemoor again";
        case wire::Privacy::OpenToOthers:
            return named + " is open to other users (mode " + mode +
                   "), who could have planted files in it: remove it (" + remove +
                   ") and start Gatemoor again";
        case wire::Privacy::UnsafeParent:
            return named + " lies in a folder that other users may change (owner uid " +
                   std::to_string(check.owner) + ", mode " + mode +
                   "): set XDG_RUNTIME_DIR to a folder of your own and start Gatemoor again";
        case wire::Privacy::Unreadable:
            return named + " cannot be examined: check that it is yours and start Gatemoor again";
    }
    return named + " cannot be used";
}

std::vector<BusWindow> ListWindows() {
    const std::string folder = WindowBusFolder();
    if (folder.empty()) return {};
    std::vector<ListedWindow> found;
    wire::ForEachWindow(folder.c_str(), &CollectWindow, &found);
    std::vector<ListedWindow> live;
    for (auto& entry : found) {
        if (wire::ProcessAlive(entry.window.processId)) {
            live.push_back(std::move(entry));
            continue;
        }
        const std::string base = entry.window.endpointPath.substr(
            0, entry.window.endpointPath.size() - std::string_view(".sock").size());
        ::unlink((base + ".win").c_str());
        ::unlink(entry.window.endpointPath.c_str());
    }
    std::stable_sort(live.begin(), live.end(),
                     [](const auto& a, const auto& b) { return a.stamp > b.stamp; });
    std::vector<BusWindow> windows;
    for (auto& entry : live)
        windows.push_back(std::move(entry.window));
    return windows;
}

std::optional<BusWindow> FindWindow(std::string_view className, std::string_view title) {
    for (auto& window : ListWindows()) {
        if (!wire::EqualsIgnoringCase(window.className, className)) continue;
        if (!title.empty() && !wire::EqualsIgnoringCase(window.title, title)) continue;
        return window;
    }
    return std::nullopt;
}

struct KeptWindow::State {
    std::mutex mutex;
    std::string className;
    bool valid = false;
    std::string folder;
    struct stat folderStat {};
    std::int64_t checkedNs = 0;  // when the folder was last seen unchanged (monotonic)
    std::optional<BusWindow> window;
};

KeptWindow::KeptWindow(std::string className) : state_(std::make_unique<State>()) {
    state_->className = std::move(className);
}

KeptWindow::~KeptWindow() = default;

std::optional<BusWindow> KeptWindow::Find() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    char path[wire::kPathCapacity * 4];
    if (s.valid && (!wire::BusFolderPath(path, sizeof path) || s.folder != path)) s.valid = false;
    if (s.valid) {
        const std::int64_t monotonic = MonotonicNs();
        if (monotonic - s.checkedNs < kKeptWindowCheckNs) return s.window;
        struct stat now {};
        // The same private folder (its privacy was checked at the scan), unchanged since.
        if (::lstat(s.folder.c_str(), &now) == 0 && now.st_dev == s.folderStat.st_dev &&
            now.st_ino == s.folderStat.st_ino && now.st_mode == s.folderStat.st_mode &&
            now.st_uid == s.folderStat.st_uid &&
            now.st_mtim.tv_sec == s.folderStat.st_mtim.tv_sec &&
            now.st_mtim.tv_nsec == s.folderStat.st_mtim.tv_nsec &&
            now.st_ctim.tv_sec == s.folderStat.st_ctim.tv_sec &&
            now.st_ctim.tv_nsec == s.folderStat.st_ctim.tv_nsec) {
            s.checkedNs = monotonic;
            return s.window;
        }
        s.valid = false;
    }
    s.folder = WindowBusFolder();
    if (s.folder.empty()) return std::nullopt;
    struct stat before {};
    const bool stamped = ::lstat(s.folder.c_str(), &before) == 0;
    s.window = FindWindow(s.className);
    // The times of a folder come from a coarse clock (a tick of a few milliseconds): a
    // window that registers in the same tick as the scan leaves the time unchanged. A
    // scan that close to the folder's last change is not kept.
    timespec scanned {};
    ::clock_gettime(CLOCK_REALTIME, &scanned);
    s.valid = stamped && Nanoseconds(scanned) - Nanoseconds(before.st_mtim) > kUntrustedChangeNs;
    s.folderStat = before;
    s.checkedNs = MonotonicNs();
    return s.window;
}

void KeptWindow::Forget() {
    std::lock_guard lock(state_->mutex);
    state_->valid = false;
}

std::vector<BusWindow> WindowsOfProcess(std::uint32_t processId) {
    std::vector<BusWindow> result;
    for (auto& window : ListWindows())
        if (window.processId == processId) result.push_back(std::move(window));
    return result;
}

bool PostMessage(const BusWindow& window, std::uint32_t message, std::uint64_t wParam,
                 std::int64_t lParam) {
    const Frame frame = MakeFrame(bus_internal::kKindPost, message, wParam, lParam);
    return Posts().Post(window, &frame, 1);
}

bool PostMessages(const BusWindow& window, std::span<const PostItem> items) {
    std::vector<Frame> frames;
    frames.reserve(std::min(items.size(), bus_internal::kMaxFramesPerPacket));
    bool delivered = true;
    for (std::size_t start = 0; start < items.size(); start += bus_internal::kMaxFramesPerPacket) {
        frames.clear();
        const std::size_t end = std::min(items.size(), start + bus_internal::kMaxFramesPerPacket);
        for (std::size_t i = start; i < end; ++i)
            frames.push_back(MakeFrame(bus_internal::kKindPost, items[i].message, items[i].wParam,
                                       items[i].lParam));
        delivered = Posts().Post(window, frames.data(), frames.size()) && delivered;
    }
    return delivered;
}

std::optional<std::int64_t> SendMessage(const BusWindow& window, std::uint32_t message,
                                        std::uint64_t wParam, std::int64_t lParam, int timeoutMs) {
    if (window.processId == static_cast<std::uint32_t>(::getpid())) {
        if (auto local = gLocalSend.load()) {
            BusMessage direct{message, wParam, lParam, window.processId, true};
            if (auto result = local(window.endpointPath, direct)) return result;
        }
    }
    const Frame frame = MakeFrame(bus_internal::kKindSend, message, wParam, lParam);
    std::int64_t answer = 0;
    if (!wire::SendFrame(window.endpointPath.c_str(), window.processId, frame, timeoutMs, answer))
        return std::nullopt;
    return answer;
}

namespace bus_internal {
void SetLocalSendHandler(LocalSendHandler handler) {
    gLocalSend.store(handler);
}
}  // namespace bus_internal

}  // namespace gatemoor::platform
