#include "network/InterceptSelfTest.h"

#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <thread>

#include "network/LSP.h"
#include "network/VornClientSocket.h"
#include "network/VornServer.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

using namespace std::chrono_literals;

constexpr int kSocketTimeoutMs = 1000;
constexpr int kReadAttempts = 11;
constexpr int kWaitChecks = 51;
constexpr int kCheckIntervalMs = 100;

void SetIgnorePid(std::uint32_t value) {
    if (std::uint32_t* ignore = LspGetIgnorePidPtr()) *ignore = value;
}

// Lets the main thread's events run for one check interval.
void RunEventsFor(int milliseconds) {
    if (!IsMainThread()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

TCheckInterceptThread::TCheckInterceptThread(TSelfTestTarget target)
    : TVornThread(false), target_(std::move(target)) {}

void TCheckInterceptThread::Execute() {
    resultText_.clear();
    if (LspGetDllVersion() <= 5) return;
    try {
        resultText_ = RunCheck();
    } catch (const std::exception& error) {
        resultText_ = error.what();
    } catch (...) {
        resultText_ = "unknown exception";
    }
}

std::string TCheckInterceptThread::RunCheck() {
    // This process's own test connection must be redirected, so it may not be ignored
    // while the test runs.
    SetIgnorePid(0);
    struct Restore {
        ~Restore() { SetIgnorePid(static_cast<std::uint32_t>(::getpid())); }
    } restore;
    TVornClientSocket client("CheckIntercept");
    client.SetHost(target_.host);
    client.SetPort(target_.port);
    client.SetTimeout(kSocketTimeoutMs);
    client.SetMaxAttempts(1);
    if (!client.Connect()) return kSelfTestNoConnection;
    if (!client.WriteLn(kInterceptCheckLine)) return kSelfTestWriteFailed;
    std::string line;
    bool received = false;
    for (int attempt = 0; attempt < kReadAttempts && !received; ++attempt) {
        received = client.Readln(line);
        if (!received) std::this_thread::sleep_for(100ms);
    }
    if (!received) return kSelfTestReadFailed;
    if (line != kInterceptConfirmedLine) return kSelfTestBadValue;
    return {};
}

std::string RunInterceptSelfTest(TSelfTestTarget target) {
    if (LspGetDllVersion() < 6) return {};
    auto* thread = NewThread<TCheckInterceptThread>(std::move(target));
    for (int check = 0; check < kWaitChecks && IsRunning(thread); ++check) {
        (void)ProcessMessagesInMainThread();
        RunEventsFor(kCheckIntervalMs);
    }
    // Freeing waits for the thread's end.
    thread->WaitFor();
    std::string result = thread->ResultText();
    TThread::Free(thread);
    return result;
}

}  // namespace gatemoor
