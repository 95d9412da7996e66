#include "shell/SessionEnd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace gatemoor {
namespace {

volatile sig_atomic_t gSignalled = 0;
int gPipe[2] = {-1, -1};

void OnSignal(int) {
    gSignalled = 1;
    const int saved = errno;
    const char byte = 1;
    // The pipe is non-blocking: a full pipe already wakes the loop.
    [[maybe_unused]] const ssize_t written = ::write(gPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void InstallSessionEndSignals(std::function<void()> onEnd) {
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read,
                                        QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [onEnd = std::move(onEnd)] {
                         char bytes[64];
                         while (::read(gPipe[0], bytes, sizeof bytes) > 0) {
                         }
                         if (onEnd) onEnd();
                     });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool SessionEndSignalled() {
    return gSignalled != 0;
}

}  // namespace gatemoor
