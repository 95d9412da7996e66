// The programs that relay mail run Qt's own event loop, not glib's. The proxy makes and
// removes socket notifiers for every connection, and glib wakes itself through its
// eventfd for each (a third more system calls a connection); nothing these programs show
// needs glib's loop. Qt makes its choice from QT_NO_GLIB when the application is made.
#pragma once

#include <cstdlib>

namespace gatemoor::platform {

// Made just before the application, Done() just after: QT_NO_GLIB is set for the making
// only, so that the programs this one starts (a browser) choose for themselves. A
// QT_NO_GLIB the user set is left as it is.
class TQtEventLoopChoice {
public:
    TQtEventLoopChoice() : chosenHere_(std::getenv("QT_NO_GLIB") == nullptr) {
        if (chosenHere_) ::setenv("QT_NO_GLIB", "1", 1);
    }
    ~TQtEventLoopChoice() { Done(); }
    TQtEventLoopChoice(const TQtEventLoopChoice&) = delete;
    TQtEventLoopChoice& operator=(const TQtEventLoopChoice&) = delete;

    void Done() {
        if (chosenHere_) ::unsetenv("QT_NO_GLIB");
        chosenHere_ = false;
    }

private:
    bool chosenHere_;
};

}  // namespace gatemoor::platform
