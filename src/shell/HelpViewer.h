// The program's help: HTML pages in a help folder shipped with the program, opened in
// the desktop's browser, and the help pane's text rules.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <string>
#include <string_view>

namespace gatemoor {

// The help pane's text for a hint: the text after the first "|" (all of it without one),
// "##" a literal "#", "#" a line break, every "~" removed.
[[nodiscard]] QString HelpPaneText(std::string_view hint);

// The main window's tabs, in order; the active one chooses the page of a help request.
enum class THelpTab { Attachments, Pictures, FormattedMail, Log, Help };

inline constexpr int kGeneralHelp = 1;  // the "&View Help..." button
inline constexpr int kWinsockHelp = 2;  // installation messages at start-up
inline constexpr int kWebmailAccountsHelp = 3;
inline constexpr int kMainWindowHelpContext = 846823;  // F1 in the main window

// The page for a request below the help folder, "/" separated; empty for the start page.
[[nodiscard]] std::string HelpPageFor(int request, THelpTab activeTab);

inline constexpr const char* kHelpStartPage = "index.htm";
inline constexpr const char* kHelpFileNotFound = "Help file not found";
inline constexpr const char* kHelpNotInstalled = "Help not installed";

class THelpViewer {
public:
    using TOpener = std::function<bool(const QUrl&)>;

    // `folder` empty: the folder DefaultHelpFolder finds. `opener` empty: the desktop's
    // browser (QDesktopServices).
    explicit THelpViewer(std::string folder = {}, TOpener opener = {});

    // Opens the page for the request. Answers "" on success, "Help file not found" when
    // the help folder, its start page or the page is missing, "Help not installed" when
    // the browser cannot be started.
    std::string Open(int request, THelpTab activeTab);

    [[nodiscard]] const std::string& Folder() const { return folder_; }

    // GATEMOOR_HELP_DIR when set; else "help" beside the executable (build tree), else
    // share/gatemoor/help of the install prefix the executable lies in. The first that
    // holds the start page; the install prefix's when none does.
    [[nodiscard]] static std::string DefaultHelpFolder();

private:
    std::string folder_;
    TOpener opener_;
};

}  // namespace gatemoor
