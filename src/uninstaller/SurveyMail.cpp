#include "uninstaller/SurveyMail.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

#include "foundation/Transcript.h"

namespace gatemoor {
namespace {

constexpr int kConnectAttempts = 2;
constexpr int kSettleMs = 100;
// A reply longer than this many lines is no reply of a mail server.
constexpr int kMaxReplyLines = 1000;
// How long the last command may take to leave before the program ends.
constexpr int kQuitFlushMs = 1000;

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// "250-..." announces further lines of the same reply; "250 ..." (or "250") ends it.
bool ContinuesReply(const std::string& line) {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
           line[3] == '-';
}

}  // namespace

TSurveyMail::TSurveyMail(TVornAbstractClientSocket& socket, TSurveyMailSettings settings,
                         TSurveyMailLog log)
    : socket_(socket), settings_(std::move(settings)), log_(std::move(log)) {}

void TSurveyMail::WaitHandlingEvents(int milliseconds) {
    if (QCoreApplication::instance() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void TSurveyMail::Log(const std::string& text, int level, bool isError) {
    if (log_) {
        log_(text, level, isError);
        return;
    }
    [[maybe_unused]] const bool written =
        Transcript(kUninstallService, text, static_cast<std::uint8_t>(level), isError);
}

void TSurveyMail::Fail(std::string& failure, const std::string& text) {
    failure = text;
    Log(text, 8, true);
}

TSurveyMail::Reply TSurveyMail::ReadReply(std::string& reply) {
    reply.clear();
    std::string line;
    for (int count = 0; count < kMaxReplyLines; ++count) {
        if (!socket_.Readln(line)) return Reply::None;
        reply = line;
        if (ContinuesReply(line)) continue;
        if (reply.empty() || !IsDigit(reply[0])) return Reply::NotUnderstood;
        return reply[0] - '0' < 4 ? Reply::Accepted : Reply::Rejected;
    }
    return Reply::NotUnderstood;
}

bool TSurveyMail::ConnectToServer() {
    Log("Initalizing socket", 5, false);
    socket_.SetPort(settings_.port);
    socket_.SetHost(settings_.server);
    socket_.SetTimeout(settings_.timeoutMs);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        Log("Attempting to connect", 5, false);
        WaitHandlingEvents(kSettleMs);
        if (socket_.Connect()) break;
    }
    WaitHandlingEvents(kSettleMs);
    return socket_.Connected();
}

bool TSurveyMail::LogIn(std::string& failure) {
    std::string reply;
    auto notUnderstood = [&] {
        failure = "Reply not understood: " + reply.substr(0, 200);
        Log(failure, 8, true);
        return false;
    };
    bool loggedIn = [&] {
        if (!ConnectToServer()) {
            Fail(failure, "not VornClientSocket.Active");
            return false;
        }
        // The greeting's code is not judged: the answer to "helo" decides.
        if (ReadReply(reply) == Reply::None) {
            Fail(failure, "no banner");
            return false;
        }
        if (!socket_.WriteLn("helo " + settings_.heloName)) {
            Fail(failure, "Failed to helo");
            return false;
        }
        switch (ReadReply(reply)) {
            case Reply::None:
                Fail(failure, "Failed to read helo response");
                return false;
            case Reply::Rejected:
                Fail(failure, "helo rejected");
                return false;
            case Reply::NotUnderstood:
                return notUnderstood();
            case Reply::Accepted:
                break;
        }
        if (!socket_.WriteLn("mail from:<>")) {
            Fail(failure, "Failed to write mail from");
            return false;
        }
        switch (ReadReply(reply)) {
            case Reply::None:
            case Reply::Rejected:
                Fail(failure, "mail from rejected");
                return false;
            case Reply::NotUnderstood:
                return notUnderstood();
            case Reply::Accepted:
                break;
        }
        return true;
    }();
    if (!loggedIn && failure.rfind("Reply not understood", 0) != 0)
        Log("Failed to log in", 10, true);
    return loggedIn;
}

bool TSurveyMail::Deliver(const std::vector<std::string>& lines, std::string& failure) {
    std::string reply;
    auto judge = [&](const char* none, const char* rejected) {
        switch (ReadReply(reply)) {
            case Reply::None:
                Fail(failure, none);
                return false;
            case Reply::Rejected:
                Fail(failure, rejected);
                return false;
            case Reply::NotUnderstood:
                failure = "Reply not understood: " + reply.substr(0, 200);
                Log(failure, 8, true);
                return false;
            case Reply::Accepted:
                return true;
        }
        return false;
    };
    if (!socket_.WriteLn("Rcpt To:<" + settings_.recipient + ">")) {
        Fail(failure, "Failed Rcpt To");
        return false;
    }
    if (!judge("Failed to read Rcpt To response", "Rcpt To rejected")) return false;
    if (!socket_.WriteLn("Data")) {
        Fail(failure, "Failed to write Data");
        return false;
    }
    if (!judge("Failed to read Data response", "Data rejected")) return false;
    for (const std::string& line : lines) {
        // A failed write shows in the missing reply below.
        if (!line.empty() && line[0] == '.')
            (void)socket_.WriteLn("." + line);
        else
            (void)socket_.WriteLn(line);
    }
    (void)socket_.WriteLn(".");
    return judge("Failed to read Msg body response", "Msg body");
}

void TSurveyMail::Quit() {
    // The reply is not read; the command only has to leave before the program ends.
    if (!socket_.Connected()) return;
    (void)socket_.WriteLn("Quit");
    if (auto* indy = dynamic_cast<TIndyClientSocket*>(&socket_)) {
        QDeadlineTimer deadline(kQuitFlushMs);
        while (indy->BytesToWrite() > 0 && !deadline.hasExpired() && socket_.Connected())
            WaitHandlingEvents(10);
    }
}

TSurveyMailResult TSurveyMail::Send(const std::vector<std::string>& lines) {
    TSurveyMailResult result;
    try {
        result.sent = LogIn(result.failure) && Deliver(lines, result.failure);
    } catch (const std::exception& error) {
        result.sent = false;
        result.failure = std::string("Survey exchange failed: ") + error.what();
        Log(result.failure, 8, true);
    }
    try {
        Quit();
    } catch (const std::exception&) {
        // The program ends after this whatever happens; a failing farewell changes nothing.
    }
    return result;
}

}  // namespace gatemoor
