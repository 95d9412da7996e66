// TMainVornForm: the running program's main window without its looks. It runs the
// start-up sequence (single instance, interception installed, report service, risk
// database, POP3 proxy, the two interception checks, first activation), owns the
// long-lived services, answers the window messages that other processes and the
// redirection library send it over the window bus (class "TMainVornForm", title
// "Gatemoor"), hands every retrieved message to the screening, and shuts down in order.
//
// What the user sees (splash, tabs, tray) plugs in as a TVornFace; `gatemoor --unattended`
// uses the base face and creates no window at all. Questions go through VornMessageDlg,
// so without the desktop's dialog each takes its safe default (Abort wherever a start-up
// step failed) and is written to the activity log.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail/VornUrl.h"
#include "network/InterceptPop3Server.h"
#include "platform/BusEndpoint.h"
#include "shell/RedirectDecision.h"
#include "shell/TlsControl.h"
#include "shell/VornFace.h"

namespace gatemoor {

class TFileExtensionList;
class THiddenForm1;
class TPruneProgramFolderThread;
class TSecurityHttpServer;
class TXJustOne;

inline constexpr const char* kMainWindowClass = "TMainVornForm";
inline constexpr std::uint32_t kWmRestoreFromTray = platform::kWmUser + 146;
// Set for the program that the launcher starts again, so that it never restarts itself
// a second time.
inline constexpr const char* kRestartedVariable = "GATEMOOR_RESTARTED";

// The texts of the start-up's questions.
inline constexpr const char* kServerFailedZoneAlarmText =
    "Gatemoor could not act as a server.\r\nThe most probable reason for this is that Gatemoor "
    "has been blocked by ZoneAlarm.\r\nWould you like Gatemoor to try again?";
inline constexpr const char* kServerFailedText =
    "Gatemoor could not act as a server.\r\nWould you like Gatemoor to try again?";
inline constexpr const char* kInterceptFailedText = "Mail intercept test failed.\r\n";
inline constexpr const char* kInterceptFailedWithText = "Mail intercept test failed with";
inline constexpr const char* kRebootAdvice = "You MUST reboot after installing Gatemoor.";
inline constexpr const char* kFirewallAdvice =
    "Please ensure that you do not have a personal firewall like ZoneAlarm blocking internet "
    "access.";
inline constexpr const char* kInstallFailedText =
    "Gatemoor has failed to install the ability to intercept email.";
inline constexpr const char* kFirstRunText =
    "Gatemoor comes fully configured with default settings suitable for most users.\r\nYou may "
    "want to review the settings to confirm they are suitable for you.";
// Added to the first-run message: what TLS screening means for the user.
inline constexpr const char* kFirstRunTlsText =
    "\r\n\r\nMail that your mail program fetches over an encrypted connection (TLS) is "
    "screened too: Gatemoor checks the mail server's certificate as carefully as your mail "
    "program would and vouches for it with an authority of its own, which it adds to your "
    "mail programs. Switch \"Screen TLS Sessions\" off to leave such mail unscreened.";
inline constexpr const char* kProxyInactiveWarning =
    "Asked to intercept connections but POP Server is inactive.";
// The help page of the installation failure's "Help" button.
inline constexpr int kWinsockHelpContext = 2;

// The report service takes the user's own port: the one kept in the settings, else
// 6173 when free, else any free one, which is then kept.
inline constexpr int kUsersReportPort = -1;

struct TMainVornFormOptions {
    bool unattended = false;
    // The report service's port: kUsersReportPort, or one the command line named (0 any
    // free one, not kept).
    int reportPort = kUsersReportPort;
    bool developerMode = false;
    // This process was started again by the launcher to be covered by the library: it
    // does not ask for another restart (a library that still does not cover it would
    // otherwise restart it for ever).
    bool restarted = false;
    // The command line's arguments (without the program), kept by a restart.
    std::vector<std::string> arguments;
    // One line per start-up step that a script can wait for; may be empty.
    std::function<void(const std::string&)> statusLine;
    // What the user sees; null: nothing (the base face).
    TVornFace* face = nullptr;
};

enum class TStartupResult {
    Running,         // everything started: run the event loop
    SecondInstance,  // another Gatemoor runs and was asked to show its window
    Restarting,      // handed to the launcher, this process ends
    Failed,          // a step failed and the user (or the safe default) chose to end
    Interrupted,     // the session ended, or a signal came, before the start-up finished
};

struct TRestartRequest {
    std::string launcher;  // the launcher's path
    std::vector<std::string> arguments;  // its arguments
};

class TMainVornForm : public QObject {
public:
    explicit TMainVornForm(TMainVornFormOptions options);
    ~TMainVornForm() override;
    TMainVornForm(const TMainVornForm&) = delete;
    TMainVornForm& operator=(const TMainVornForm&) = delete;

    // The start-up sequence, on the main thread.
    TStartupResult Start();

    // Installs the redirection library and decides whether to go on: false when the
    // program is to end (restart handed to the launcher, or the installation failed).
    bool InstallInterception(bool showErrors);
    // Looks for the launcher beside the executable, then in the program folder, and
    // hands the restart to it; true when it took it.
    bool RestartThroughLauncher();
    // The restart this process must make after it has shut down (InPlace).
    [[nodiscard]] const std::optional<TRestartRequest>& PendingRestart() const {
        return pendingRestart_;
    }

    // The shutdown steps; safe to call more than once.
    void Shutdown();
    [[nodiscard]] bool IsShuttingDown() const;
    // The session ends (SIGTERM, the session manager's quit request): set SessionEnding
    // and end the program.
    void EndSession();
    // The tray's EXIT.
    void RequestExit();
    // True once the program was asked to end (also before the event loop runs).
    [[nodiscard]] bool TerminateRequested() const { return terminateRequested_; }

    // Runs once, normally at the end of the start-up.
    // `showSettings`: the first run, whose message asks the user to review the settings;
    // the window then shows them instead of going to the tray.
    void FirstActivation(bool showSettings = false);

    // The retrieved-message hand-over: the proxy calls it for every message retrieved,
    // on its screening threads.
    TInterceptVerdict InterceptEmail(std::vector<std::string>& lines, TLinePieces& screened);

    // The window procedure: every message that arrives over the bus. The redirection
    // library's WM_USER+121 is answered on the bus's own thread (AnswerRedirectRequest),
    // so that neither screening nor anything else on the main thread delays it.
    std::int64_t HandleMessage(const platform::BusMessage& message);
    // WM_USER+121 on any thread: the interception decision over the locked tables.
    std::int64_t AnswerRedirectRequest(const platform::BusMessage& message);
    // Tells the user of the connections that the library let go straight to their
    // servers since they were last told: the activity log, the face, a status line.
    // The running program looks every few seconds; the start-up once it runs.
    void ReportStepAsides();
    // The unhandled-exception handler (only the first exception is handled).
    void HandleUnhandledException(const std::exception& error);

    // --- state -------------------------------------------------------------------------
    [[nodiscard]] bool Initialising() const { return initialising_; }
    [[nodiscard]] bool Starting() const { return starting_; }
    [[nodiscard]] bool SessionEnding() const { return sessionEnding_.load(); }
    [[nodiscard]] bool ExitRequested() const { return exitRequested_.load(); }
    [[nodiscard]] bool ShutDownDone() const { return shutDownDone_.load(); }
    [[nodiscard]] bool UnhandledExceptionSeen() const { return unhandledExceptionSeen_; }
    [[nodiscard]] bool SecondInstance() const { return secondInstance_; }
    [[nodiscard]] bool FirstActivationPending() const { return firstActivation_; }
    [[nodiscard]] bool DeveloperMode() const { return options_.developerMode; }
    [[nodiscard]] std::chrono::steady_clock::time_point StartTime() const { return startTime_; }
    // How many messages of a number arrived (WM_USER+120 and +174 are only counted).
    [[nodiscard]] int MessageCount(std::uint32_t message) const;
    // The outcome of the last redirect request.
    [[nodiscard]] std::optional<TRedirectOutcome> LastRedirectOutcome() const;
    // How many step-asides were reported since the start.
    [[nodiscard]] std::uint64_t StepAsidesReported() const { return stepAsidesReported_; }

    // --- services the window owns (null until created, and after the shutdown) ----------
    [[nodiscard]] TSecurityHttpServer* ReportServer() const { return reportServer_.get(); }
    [[nodiscard]] TFileExtensionList* ExtensionDatabase() const { return extensions_.get(); }
    [[nodiscard]] TInterceptPop3Server* Pop3Proxy() const { return proxy_.get(); }
    [[nodiscard]] TTlsControl* TlsControl() const { return tlsControl_.get(); }
    [[nodiscard]] THiddenForm1* TemplateForm() const { return templateForm_.get(); }
    [[nodiscard]] platform::BusEndpoint* Window() const { return window_.get(); }

private:
    void Status(const std::string& line) const;
    void Progress(const std::string& label);
    TVornFace& Face() const { return *face_; }
    void SetStarting(bool starting);
    // The early end of a start-up that failed: the window closed, the program ending.
    TStartupResult EndStartup(TStartupResult result);
    bool Interrupted() const;
    bool StartReportServer();
    // Listens on the port the options ask for (the user's own port: the kept one, 6173,
    // any free one, in this order, keeping what it took); false when it cannot.
    bool ListenForReports();
    // The program folder and the settings made the user's alone; said once in the
    // activity log when something had to be narrowed.
    void MakeFilesPrivate();
    void LoadExtensionDatabase();
    bool StartProxy();
    bool ConfirmInterception();
    bool RunSelfTest();
    bool LoadSettings();
    // Prunes the program folder on a thread of its own, unless a pruning still runs.
    void StartPruning();
    void StopPruning();
    [[nodiscard]] bool InstalledRecently() const;
    void AskToTerminate();
    void CountMessage(std::uint32_t message);
    std::int64_t RedirectRequest(const platform::BusMessage& message);

    TMainVornFormOptions options_;
    TVornFace baseFace_;
    TVornFace* face_ = nullptr;

    // Read by the decision on the bus thread as well.
    std::atomic<bool> loading_{true};
    std::atomic<bool> exitRequested_{false};
    std::atomic<bool> sessionEnding_{false};
    std::atomic<bool> shutDownDone_{false};
    // The proxy's port while it listens, 0 otherwise: what the decision redirects to.
    std::atomic<int> proxyPort_{0};
    // Whether TLS sessions are screened, for the decision thread.
    std::atomic<bool> tlsScreened_{false};
    bool initialising_ = true;
    bool unhandledExceptionSeen_ = false;
    bool starting_ = true;
    bool hideOnFirstActivation_ = true;
    bool firstActivation_ = true;
    bool secondInstance_ = false;
    bool terminateRequested_ = false;
    bool ignoreValueSet_ = false;  // this program wrote its pid as the ignore value
    std::chrono::steady_clock::time_point startTime_{};
    mutable std::mutex countsMutex_;
    std::map<std::uint32_t, int> messageCounts_;
    std::atomic<int> lastRedirect_{-1};  // a TRedirectOutcome, -1 before the first
    std::uint64_t stepAsidesReported_ = 0;
    QTimer stepAsideTimer_;
    std::optional<TRestartRequest> pendingRestart_;
    TInterceptEmailEvent screening_;
    // Says what the activity log left out of a flood once the flood is over.
    QTimer logSummaries_;
    std::unique_ptr<TBinaryData> banner_;  // served as "Vorn.jpg"
    QTimer pruneTimer_;                             // once a day
    TPruneProgramFolderThread* pruner_ = nullptr;  // the pruning started last

    std::unique_ptr<TXJustOne> justOne_;
    std::unique_ptr<platform::BusEndpoint> window_;
    // Declared in the reverse of the order they must go in: the proxy screens with the
    // risk database and the report service serves the template form's pictures.
    std::unique_ptr<THiddenForm1> templateForm_;
    std::unique_ptr<TFileExtensionList> extensions_;
    std::unique_ptr<TSecurityHttpServer> reportServer_;
    std::unique_ptr<TInterceptPop3Server> proxy_;
    // After the proxy: its sessions hold the screening this keeps.
    std::unique_ptr<TTlsControl> tlsControl_;
};

// True when the machine is called "tavrin", a parameter is "-Tavrin" (any case) or the
// environment has IsTavrin=Yes.
[[nodiscard]] bool IsDeveloperMode(const std::vector<std::string>& arguments);

// Posting routines: to the main window once its handle is known (nothing before), and
// to the window of class "TMainVornForm" found by its class (a second instance).
bool PostToMainWindow(std::uint32_t message, std::uint64_t wParam = 0, std::int64_t lParam = 0);
bool PostToMainWindowClass(std::uint32_t message);
void SetMainWindowHandle(std::optional<platform::BusWindow> window);

}  // namespace gatemoor
