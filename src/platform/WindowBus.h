// The window bus: how Gatemoor's processes reach each other's windows. A window that
// others must find registers an endpoint under its window class and title (see
// BusEndpoint.h); any process of the same user can then find it and post or send it
// messages. The wire level beneath it (WindowBusWire.h) is what the preloaded
// redirection library compiles in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WindowBusWire.h"

namespace gatemoor::platform {

inline constexpr std::uint32_t kWmUser = 0x400;
inline constexpr std::uint32_t kWmClose = 0x0010;

struct BusMessage {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::uint32_t senderProcessId = 0;
    bool isSent = false;  // SendMessage: the sender waits for the handler's result
};

// A registered window as found on the bus.
struct BusWindow {
    std::string endpointPath;  // the endpoint's socket
    std::string className;
    std::string title;
    std::uint32_t processId = 0;
};

// Folder of the endpoints: $XDG_RUNTIME_DIR/gatemoor-bus, else /tmp/gatemoor-<uid>;
// created with mode 0700 when missing. GATEMOOR_BUS_DIR overrides it (tests). Empty
// when it is not the user's alone (WindowBusFolderProblem says why): no endpoint is
// then registered or used.
[[nodiscard]] std::string WindowBusFolder();
// Empty when the bus folder is fit to use; otherwise what is wrong with it and what to
// do, naming its path.
[[nodiscard]] std::string WindowBusFolderProblem();
// The text of a privacy problem of a runtime folder or file: `what` and its path, what is
// wrong, and what to do about it.
[[nodiscard]] std::string PrivacyProblemText(std::string_view what, const std::string& path,
                                             const wire::PrivacyCheck& check, bool folder);

// Every live window on the bus, newest registration first. Endpoints whose process has
// ended are removed on the way.
[[nodiscard]] std::vector<BusWindow> ListWindows();

// The newest live window of that class (compared ignoring case) whose title matches,
// ignoring case; an empty title matches any.
[[nodiscard]] std::optional<BusWindow> FindWindow(std::string_view className,
                                                  std::string_view title = {});

// A window looked for often (the transcript viewer, by every line of every thread):
// found once and kept. The bus is scanned again only when its folder has changed since
// (a window registered or left: one stat tells, made at most every tenth of a second; a
// change within a tenth of a second of the scan is not trusted), or when the caller
// reports that the kept window failed. Thread-safe.
class KeptWindow {
public:
    explicit KeptWindow(std::string className);
    ~KeptWindow();
    KeptWindow(const KeptWindow&) = delete;
    KeptWindow& operator=(const KeptWindow&) = delete;

    // The newest live window of the class, as FindWindow answers it.
    [[nodiscard]] std::optional<BusWindow> Find();
    // A post to the window failed: the next Find scans the bus.
    void Forget();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The windows registered by one process.
[[nodiscard]] std::vector<BusWindow> WindowsOfProcess(std::uint32_t processId);

// Queues a message for the window without waiting for it to be handled. False when it
// could not be delivered (no such window, or its queue stays full).
bool PostMessage(const BusWindow& window, std::uint32_t message, std::uint64_t wParam,
                 std::int64_t lParam);

// One message of a burst.
struct PostItem {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
};

// Queues a burst of messages that arrive together and in order: one packet on the wire,
// so a burst never overflows the window's queue half-way. False when it could not be
// delivered.
bool PostMessages(const BusWindow& window, std::span<const PostItem> items);

// Delivers a message and waits up to timeoutMs for the handler's result; nullopt on
// time-out or when the window is gone.
[[nodiscard]] std::optional<std::int64_t> SendMessage(const BusWindow& window,
                                                      std::uint32_t message, std::uint64_t wParam,
                                                      std::int64_t lParam, int timeoutMs);

namespace bus_internal {
using Frame = wire::Frame;
inline constexpr std::uint32_t kMagic = wire::kMagic;
inline constexpr std::uint32_t kKindPost = wire::kKindPost;
inline constexpr std::uint32_t kKindSend = wire::kKindSend;
// Largest burst carried in one packet; longer bursts take several.
inline constexpr std::size_t kMaxFramesPerPacket = 2048;

// An endpoint of this process answers SendMessage calls from its own thread directly,
// since that thread cannot wait for itself.
using LocalSendHandler = std::optional<std::int64_t> (*)(const std::string& endpointPath,
                                                         const BusMessage& message);
void SetLocalSendHandler(LocalSendHandler handler);
}  // namespace bus_internal

}  // namespace gatemoor::platform
