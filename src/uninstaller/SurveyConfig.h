// Where the exit survey goes: the maker's mail server, the names the exchange announces
// and the two addresses. A packager sets them in a small file shipped with the program:
//
//   [Survey]
//   MailServer=mail.vornsmithy.com     host name or address of the maker's SMTP server
//   MailPort=25
//   HeloName=LocalHost                 the name announced after "helo "
//   FeedbackHost=vornsmithy.com        the host part of the Message-ID
//   Sender=uninstall@vornsmithy.com
//   Recipient=info@vornsmithy.com
//   TimeoutMs=60000                    connect deadline and wait for each reply
//
// The file is GATEMOOR_SURVEY_CONFIG when that is set, else the first of
// <program's folder>/sweepout.conf and <program's folder>/../share/gatemoor/sweepout.conf
// that exists. A value that is missing or unusable keeps its default (the values above).
#pragma once

#include <string>
#include <vector>

namespace gatemoor {

struct TSurveyConfig {
    std::string mailServer = "mail.vornsmithy.com";
    int mailPort = 25;
    std::string heloName = "LocalHost";
    std::string feedbackHost = "vornsmithy.com";
    std::string sender = "uninstall@vornsmithy.com";
    std::string recipient = "info@vornsmithy.com";
    int timeoutMs = 60000;
};

// The configuration file to read, or empty when there is none.
[[nodiscard]] std::string SurveyConfigPath();

// Reads the file; `problems` (when given) receives one line per value that was refused.
// Without a file, the defaults.
[[nodiscard]] TSurveyConfig LoadSurveyConfig(const std::string& path,
                                             std::vector<std::string>* problems = nullptr);

}  // namespace gatemoor
