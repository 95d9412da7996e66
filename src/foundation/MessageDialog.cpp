#include "foundation/MessageDialog.h"

#include <mutex>
#include <utility>

#include "foundation/Log.h"

namespace gatemoor {
namespace {

std::mutex& HandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

TMessageDlgHandler& Handler() {
    static TMessageDlgHandler handler;
    return handler;
}

// The question as one log line: line breaks become spaces.
std::string OneLine(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        if (c == '\r') continue;
        line += c == '\n' ? ' ' : c;
    }
    return line;
}

}  // namespace

int SafeDefaultAnswer(TMsgDlgButtons buttons) {
    if (buttons & mbNo) return mrNo;
    if (buttons & mbCancel) return mrCancel;
    if (buttons & mbAbort) return mrAbort;
    if (buttons & mbOK) return mrOk;
    if (buttons & mbIgnore) return mrIgnore;
    return mrNone;
}

int VornMessageDlg(const std::string& text, TMsgDlgType kind, TMsgDlgButtons buttons,
                   int timeoutResult, int helpContext, const std::string& neverAgainKey,
                   int timeoutSeconds) {
    return VornMessageDlg(TMessageDlgRequest{text, kind, buttons, timeoutResult, helpContext,
                                             neverAgainKey, timeoutSeconds, {}});
}

int VornMessageDlg(const TMessageDlgRequest& request) {
    TMessageDlgHandler handler;
    {
        std::lock_guard lock(HandlerMutex());
        handler = Handler();
    }
    if (handler) return handler(request);
    const int answer = SafeDefaultAnswer(request.Buttons);
    try {
        WriteLog("Dialog",
                 "Answered " + std::to_string(answer) + " without asking: " +
                     OneLine(request.Text),
                 10, false);
    } catch (...) {
        // A question must be answered even when the log cannot be written.
    }
    return answer;
}

TMessageDlgHandler SetMessageDlgHandler(TMessageDlgHandler handler) {
    std::lock_guard lock(HandlerMutex());
    return std::exchange(Handler(), std::move(handler));
}

}  // namespace gatemoor
