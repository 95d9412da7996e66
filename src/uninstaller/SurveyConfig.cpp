#include "uninstaller/SurveyConfig.h"

#include <QSettings>
#include <QVariant>
#include <cstdlib>
#include <filesystem>

#include "platform/ProgramFolder.h"
#include "platform/QtText.h"

namespace gatemoor {
namespace {

using platform::FromQString;
using platform::ToQString;

constexpr const char* kFileName = "sweepout.conf";
constexpr int kShortestTimeoutMs = 100;
constexpr int kLongestTimeoutMs = 600000;

// A name or address goes into a command line of the exchange or a header line: nothing
// that could end or split that line, nothing that could bracket it differently.
bool UsableWord(const std::string& value) {
    if (value.empty()) return false;
    for (unsigned char c : value)
        if (c <= 32 || c == 127 || c == '<' || c == '>' || c == '"' || c == ',') return false;
    return true;
}

}  // namespace

std::string SurveyConfigPath() {
    if (const char* named = std::getenv("GATEMOOR_SURVEY_CONFIG"); named && *named) return named;
    const std::string folder = platform::ExecutableFolder();
    if (folder.empty()) return {};
    for (const std::string& candidate :
         {folder + "/" + kFileName, folder + "/../share/gatemoor/" + kFileName}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return {};
}

TSurveyConfig LoadSurveyConfig(const std::string& path, std::vector<std::string>* problems) {
    TSurveyConfig config;
    if (path.empty()) return config;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        if (problems) problems->push_back("no configuration file " + path);
        return config;
    }
    QSettings file(platform::ToQPath(path), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("Survey"));
    auto refuse = [&](const char* name, const std::string& value) {
        if (problems) problems->push_back(std::string("unusable ") + name + " \"" + value + "\"");
    };
    auto word = [&](const char* name, std::string& into) {
        const QVariant value = file.value(QLatin1String(name));
        if (!value.isValid()) return;
        const std::string text = FromQString(value.toString().trimmed());
        if (UsableWord(text))
            into = text;
        else
            refuse(name, text);
    };
    auto number = [&](const char* name, int& into, int lowest, int highest) {
        const QVariant value = file.value(QLatin1String(name));
        if (!value.isValid()) return;
        bool ok = false;
        const int read = value.toString().trimmed().toInt(&ok, 10);
        if (ok && read >= lowest && read <= highest)
            into = read;
        else
            refuse(name, FromQString(value.toString()));
    };
    word("MailServer", config.mailServer);
    number("MailPort", config.mailPort, 1, 65535);
    word("HeloName", config.heloName);
    word("FeedbackHost", config.feedbackHost);
    word("Sender", config.sender);
    word("Recipient", config.recipient);
    number("TimeoutMs", config.timeoutMs, kShortestTimeoutMs, kLongestTimeoutMs);
    file.endGroup();
    if (file.status() != QSettings::NoError && problems)
        problems->push_back("cannot read the configuration file " + path);
    return config;
}

}  // namespace gatemoor
