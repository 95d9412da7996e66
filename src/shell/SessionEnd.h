// The end of the user's session on this platform: SIGTERM (the session manager, systemd,
// a script's kill) and SIGINT (Ctrl-C in a terminal). Both are turned into a call on the
// main thread through the Qt event loop, where the program shuts down in order; the flag
// is also visible at once to a start-up that has not reached the event loop yet.
#pragma once

#include <functional>

namespace gatemoor {

// Installs the handlers; `onEnd` runs on the calling thread's event loop, once per
// signal. Call once, on the main thread, after the application object exists.
void InstallSessionEndSignals(std::function<void()> onEnd);
// True once SIGTERM or SIGINT has arrived.
[[nodiscard]] bool SessionEndSignalled();

}  // namespace gatemoor
