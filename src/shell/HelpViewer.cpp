#include "shell/HelpViewer.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <cstdlib>
#include <utility>

#include "platform/ProgramFolder.h"
#include "platform/QtText.h"

namespace gatemoor {

QString HelpPaneText(std::string_view hint) {
    const std::size_t bar = hint.find('|');
    if (bar != std::string_view::npos) hint.remove_prefix(bar + 1);
    QString text = platform::ToQString(hint);
    text.replace(QStringLiteral("##"), QStringLiteral("(~)"));
    text.replace(QLatin1Char('#'), QLatin1Char('\n'));
    text.replace(QStringLiteral("(~)"), QStringLiteral("#"));
    text.remove(QLatin1Char('~'));
    return text;
}

std::string HelpPageFor(int request, THelpTab activeTab) {
    if (request == kGeneralHelp) return {};
    if (request == kWinsockHelp) return "html/Help/Winsock.htm";
    if (request == kWebmailAccountsHelp) return "html/Help/AccountsTab/WebmailAccountsTab.htm";
    switch (activeTab) {
        case THelpTab::Attachments:
            return "html/Help/AttachmentsTab.htm";
        case THelpTab::Pictures:
            return "html/Help/PicturesTab.htm";
        case THelpTab::FormattedMail:
            return "html/Help/WebContentTab.htm";
        case THelpTab::Log:
            return "html/Help/LogTab.htm";
        case THelpTab::Help:
            break;
    }
    return {};
}

THelpViewer::THelpViewer(std::string folder, TOpener opener)
    : folder_(folder.empty() ? DefaultHelpFolder() : std::move(folder)),
      opener_(std::move(opener)) {
    if (!opener_) opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

std::string THelpViewer::Open(int request, THelpTab activeTab) {
    const std::string start = folder_ + "/" + kHelpStartPage;
    if (!QFileInfo(platform::ToQPath(start)).isFile()) return kHelpFileNotFound;
    const std::string page = HelpPageFor(request, activeTab);
    const std::string target = page.empty() ? start : folder_ + "/" + page;
    if (!QFileInfo(platform::ToQPath(target)).isFile()) return kHelpFileNotFound;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(platform::ToQPath(target)).absoluteFilePath());
    return opener_(url) ? std::string() : std::string(kHelpNotInstalled);
}

std::string THelpViewer::DefaultHelpFolder() {
    if (const char* env = std::getenv("GATEMOOR_HELP_DIR"); env && *env) return env;
    const std::string exe = platform::ExecutableFolder();
    const std::string beside = exe + "/help";
    const std::string installed = exe + "/../share/gatemoor/help";
    for (const std::string& folder : {beside, installed}) {
        if (QFileInfo(platform::ToQPath(folder + "/" + kHelpStartPage)).isFile())
            return platform::FromQPath(QFileInfo(platform::ToQPath(folder)).canonicalFilePath());
    }
    return installed;
}

}  // namespace gatemoor
