#include "shell/AutoStart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <utility>

#include "platform/QtText.h"

namespace gatemoor {
namespace {

using platform::FromQPath;
using platform::ToQPath;

std::string RunningProgram() {
    if (QCoreApplication::instance()) return FromQPath(QCoreApplication::applicationFilePath());
    return {};
}

}  // namespace

TAutoStart::TAutoStart(std::string programPath, std::string folder)
    : programPath_(programPath.empty() ? RunningProgram() : std::move(programPath)),
      folder_(folder.empty() ? DefaultFolder() : std::move(folder)) {}

std::string TAutoStart::DefaultFolder() {
    // Qt answers $XDG_CONFIG_HOME, or ~/.config without it.
    return FromQPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) +
           "/autostart";
}

std::string TAutoStart::ExecLine(const std::string& programPath) {
    std::string quoted = "\"";
    for (char c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value + " -Minimize";
}

bool TAutoStart::IsEnabled() const {
    QFile file(ToQPath(EntryPath()));
    if (!file.open(QIODevice::ReadOnly)) return false;
    bool inEntry = false;
    bool hasExec = false;
    bool hidden = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        if (line.startsWith("Exec=")) hasExec = !line.mid(5).trimmed().isEmpty();
        if (line.startsWith("Hidden=")) hidden = line.mid(7).trimmed() == "true";
    }
    return file.error() == QFileDevice::NoError && hasExec && !hidden;
}

bool TAutoStart::Enable() {
    if (programPath_.empty() || programPath_.find_first_of("\r\n") != std::string::npos)
        return false;
    if (!QDir().mkpath(ToQPath(folder_))) return false;
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        std::string(kAutoStartName) +
        "\n"
        "Comment=Screens the mail your mail program retrieves\n"
        "Exec=" +
        ExecLine(programPath_) +
        "\n"
        "Icon=gatemoor\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    QSaveFile file(ToQPath(EntryPath()));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(text.data(), static_cast<qint64>(text.size()));
    return file.commit();
}

bool TAutoStart::Disable() {
    QFile file(ToQPath(EntryPath()));
    if (!file.exists()) return true;
    return file.remove();
}

}  // namespace gatemoor
