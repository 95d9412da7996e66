// The survey's SMTP exchange with the maker's mail server over a client socket: connect,
// greeting, helo, the empty reverse path, the recipient, the data with dot-stuffing, and
// "Quit". Every step that fails writes its own transcript line (service
// "TUninstallForm") and ends the exchange with "Quit"; the user is never told.
//
// A reply is judged by its first character read as a decimal digit: below 4 accepts, 4
// or above rejects. A reply of several lines ("250-..." then "250 ...") is read whole,
// so that every reply answers the command it belongs to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "network/VornClientSocket.h"

namespace gatemoor {

inline constexpr const char* kUninstallService = "TUninstallForm";

struct TSurveyMailSettings {
    std::string server;
    int port = 25;
    std::string heloName;
    std::string recipient;
    int timeoutMs = 60000;
};

struct TSurveyMailResult {
    bool sent = false;
    // The failure's transcript line ("no banner", "helo rejected", ...); empty when sent.
    std::string failure;
};

// Receives each transcript line (text, level, error flag); by default they go to the
// transcript under kUninstallService.
using TSurveyMailLog = std::function<void(const std::string& text, int level, bool isError)>;

class TSurveyMail {
public:
    TSurveyMail(TVornAbstractClientSocket& socket, TSurveyMailSettings settings,
                TSurveyMailLog log = {});

    // Runs the whole exchange for the message lines (without line ends); always ends
    // with "Quit" written where the connection allows it.
    TSurveyMailResult Send(const std::vector<std::string>& lines);

    // Waits `milliseconds` while the application's events are handled.
    static void WaitHandlingEvents(int milliseconds);

private:
    enum class Reply { None, Accepted, Rejected, NotUnderstood };

    bool ConnectToServer();
    bool LogIn(std::string& failure);
    bool Deliver(const std::vector<std::string>& lines, std::string& failure);
    Reply ReadReply(std::string& reply);
    // A step's failure line: level 8, error.
    void Fail(std::string& failure, const std::string& text);
    void Log(const std::string& text, int level, bool isError);
    void Quit();

    TVornAbstractClientSocket& socket_;
    TSurveyMailSettings settings_;
    TSurveyMailLog log_;
};

}  // namespace gatemoor
