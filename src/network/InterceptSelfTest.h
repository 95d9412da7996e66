// The interception self-test: after start-up the program proves that a POP3 connection
// made on this machine ends up at its own proxy. A worker thread connects to 0.0.0.0
// port 110 and sends "~~Intercept check~~"; the redirection library hands the connection
// to the proxy (the main window's decision maps it to the requested destination
// 0.0.0.0), which answers "~~Intercept confirmed~~" without any upstream connection.
#pragma once

#include <string>

#include "foundation/VornThread.h"

namespace gatemoor {

// Failure descriptions (empty text: passed).
inline constexpr const char* kSelfTestNoConnection = "Could not make connection";
inline constexpr const char* kSelfTestWriteFailed = "Write Failed";
inline constexpr const char* kSelfTestReadFailed = "Read Failed";
inline constexpr const char* kSelfTestBadValue = "Read bad value";

// Where the test connects: the requested destination that the main window's decision
// recognises. Tests of the thread alone point it at a server of their own.
struct TSelfTestTarget {
    std::string host = "0.0.0.0";
    int port = 110;
};

class TCheckInterceptThread : public TVornThread {
public:
    // Created running (NewThread starts it).
    explicit TCheckInterceptThread(TSelfTestTarget target = {});

    // Empty after a successful test or when the test was not run; else the failure.
    // Read it once the thread has finished.
    [[nodiscard]] const std::string& ResultText() const { return resultText_; }

protected:
    void Execute() override;

private:
    std::string RunCheck();

    TSelfTestTarget target_;
    std::string resultText_;
};

// Runs the test on the main thread: creates the thread and waits for it up to 51 checks
// 100 ms apart while the main thread's events run (the library's redirect request for
// the test connection and the proxy's answer are handled there). A library older than
// version 6 cannot be tested this way: the answer is then empty at once. Answers the
// thread's ResultText.
[[nodiscard]] std::string RunInterceptSelfTest(TSelfTestTarget target = {});

}  // namespace gatemoor
