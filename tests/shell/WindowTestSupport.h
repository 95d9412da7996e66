// Helpers of the window tests: scripted answers to the program's questions, a clean
// settings store, and a way to act on a modal window once it shows.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/MessageDialog.h"
#include "foundation/VornReg.h"
#include "platform/SettingsStore.h"

namespace gatemoor::test {

// Answers every VornMessageDlg question from a queue (mrNone when it runs out) and
// remembers what was asked.
class ScriptedDialogs {
public:
    explicit ScriptedDialogs(std::deque<int> answers = {}) : answers_(std::move(answers)) {
        previous_ = SetMessageDlgHandler([this](const TMessageDlgRequest& request) {
            asked.push_back(request);
            if (answers_.empty()) return mrNone;
            const int answer = answers_.front();
            answers_.pop_front();
            return answer;
        });
    }
    ~ScriptedDialogs() { SetMessageDlgHandler(previous_); }
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    void Answer(int answer) { answers_.push_back(answer); }
    std::vector<TMessageDlgRequest> asked;

private:
    std::deque<int> answers_;
    TMessageDlgHandler previous_;
};

// Removes every section the windows write, so each test starts as a first run.
inline void ClearSettings() {
    for (const char* section : {"Security Settings", "Transcript", "Dialog Answers"})
        platform::RemoveStoredValue(SettingsBaseName(), section, "");
}

// Runs `act` on the modal window as soon as one shows (polled every 10 ms from the
// event loop that the modal window runs).
inline void WhenModalShows(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

}  // namespace gatemoor::test
