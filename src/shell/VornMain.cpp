#include "shell/VornMain.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "foundation/Application.h"
#include "foundation/Installation.h"
#include "foundation/Log.h"
#include "foundation/MessageDialog.h"
#include "foundation/SettingsCatalogue.h"
#include "foundation/Transcript.h"
#include "foundation/VornReg.h"
#include "foundation/VornThread.h"
#include "mail/LinkToken.h"
#include "network/InterceptSelfTest.h"
#include "network/LSP.h"
#include "network/SecurityHttpServer.h"
#include "network/StepAsides.h"
#include "platform/ProgramFolder.h"
#include "platform/SettingsStore.h"
#include "platform/SystemServices.h"
#include "screening/FileExtensions.h"
#include "screening/FolderPruning.h"
#include "screening/HiddenForm.h"
#include "shell/HelpViewer.h"
#include "shell/JustOne.h"
#include "shell/SessionEnd.h"
#include "util/VornUtil.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilNet.h"
#include "util/VornUtilProcess.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLauncherName = "Launch";
constexpr std::uint32_t kWmQueryEndSession = 0x0011;
constexpr std::uint32_t kWmEndSession = 0x0016;
constexpr auto kSplashMinimum = 3s;
// How often the running program looks for connections that went past it unscreened.
constexpr auto kStepAsideCheckInterval = 2s;
constexpr int kRecentInstallDays = 2;
constexpr int kLogSummaryTickMs = 5000;
constexpr int kPruneIntervalMs = 24 * 60 * 60 * 1000;

std::mutex gMainWindowMutex;
std::optional<platform::BusWindow> gMainWindow;

void SetIgnorePid(std::uint32_t value) {
    if (std::uint32_t* ignore = LspGetIgnorePidPtr()) *ignore = value;
}

std::uint32_t OwnProcessId() {
    return platform::CurrentProcessId();
}

// Writes to the activity log without letting its failure end a window handler.
void Record(std::string_view service, const std::string& text, std::uint8_t level, bool isError) {
    try {
        WriteLog(service, text, level, isError);
    } catch (const std::exception& error) {
        (void)Transcript("VornMain", std::string("activity log: ") + error.what(), 10, true);
    }
}

std::string OwnExecutablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

bool IsExecutableFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The launcher's command-line text: words with blanks or quotes in double quotes.
std::string JoinArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& word : arguments) {
        if (!text.empty()) text += ' ';
        if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos)
            text += word;
        else
            text += '"' + word + '"';
    }
    return text;
}

}  // namespace

bool IsDeveloperMode(const std::vector<std::string>& arguments) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && std::string_view(host) == "tavrin") return true;
    for (const std::string& argument : arguments)
        if (AsciiLower(argument) == "-tavrin") return true;
    const char* value = std::getenv("IsTavrin");
    return value != nullptr && std::string_view(value) == "Yes";
}

void SetMainWindowHandle(std::optional<platform::BusWindow> window) {
    std::lock_guard lock(gMainWindowMutex);
    gMainWindow = std::move(window);
}

bool PostToMainWindow(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    std::optional<platform::BusWindow> window;
    {
        std::lock_guard lock(gMainWindowMutex);
        window = gMainWindow;
    }
    return window && platform::PostMessage(*window, message, wParam, lParam);
}

bool PostToMainWindowClass(std::uint32_t message) {
    const auto window = platform::FindWindow(kMainWindowClass);
    return window && platform::PostMessage(*window, message, 0, 0);
}

TMainVornForm::TMainVornForm(TMainVornFormOptions options)
    : options_(std::move(options)), face_(options_.face ? options_.face : &baseFace_) {
    stepAsideTimer_.setInterval(kStepAsideCheckInterval);
    QObject::connect(&stepAsideTimer_, &QTimer::timeout, this, [this] { ReportStepAsides(); });
}

TMainVornForm::~TMainVornForm() {
    Shutdown();
    StopPruning();
    // The proxy goes first: it screens with the risk database and the TLS screening.
    proxy_.reset();
    tlsControl_.reset();
    reportServer_.reset();
    extensions_.reset();
    templateForm_.reset();
    SetMainWindowHandle(std::nullopt);
    window_.reset();
    justOne_.reset();
}

void TMainVornForm::Status(const std::string& line) const {
    if (options_.statusLine) options_.statusLine(line);
    Record("Startup", line, 5, false);
}

void TMainVornForm::Progress(const std::string& label) {
    Face().Progress(label);
}

void TMainVornForm::SetStarting(bool starting) {
    starting_ = starting;
    Face().SetStarting(starting);
}

void TMainVornForm::AskToTerminate() {
    terminateRequested_ = true;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool TMainVornForm::Interrupted() const {
    return terminateRequested_ || sessionEnding_ || SessionEndSignalled();
}

TStartupResult TMainVornForm::EndStartup(TStartupResult result) {
    if (result != TStartupResult::SecondInstance) Face().CloseWindow();
    AskToTerminate();
    SetStarting(false);
    if (result == TStartupResult::Interrupted) Status("start-up interrupted: ending");
    return result;
}

TStartupResult TMainVornForm::Start() {
    // 1. One Gatemoor per user: the lock is taken before anything else is created.
    justOne_ = std::make_unique<TXJustOne>(ApplicationTitle());
    // 2.
    startTime_ = std::chrono::steady_clock::now();
    Face().ShowSplash();
    initialising_ = hideOnFirstActivation_ = firstActivation_ = true;
    shutDownDone_ = false;
    SetStarting(true);
    Face().InstallHelpHandler();
    if (!justOne_->Problem().empty()) {
        // A lock file that someone else could have planted: nothing is started.
        Status("cannot start: " + justOne_->Problem());
        Face().ShowError(justOne_->Problem());
        return EndStartup(TStartupResult::Failed);
    }
    if (justOne_->AnotherInstanceRuns()) {
        secondInstance_ = true;
        const bool posted = PostToMainWindowClass(kWmRestoreFromTray);
        std::string line = "another Gatemoor is running";
        if (justOne_->OtherProcessId() > 0)
            line += " (pid " + std::to_string(justOne_->OtherProcessId()) + ")";
        Status(line + (posted ? "; asked it to show its window" : "; its window was not found"));
        return EndStartup(TStartupResult::SecondInstance);
    }
    MakeFilesPrivate();
    // The window on the bus, where the library and a second instance reach it.
    window_ = std::make_unique<platform::BusEndpoint>(
        kMainWindowClass, ApplicationTitle(),
        [this](const platform::BusMessage& message) { return HandleMessage(message); });
    if (!window_->IsRegistered())
        Status("window bus unavailable: " + window_->ErrorText());
    // The library waits for this answer: it has a thread of its own.
    window_->AnswerOnBusThread(kWmLspRedirectRequest, [this](const platform::BusMessage& message) {
        return AnswerRedirectRequest(message);
    });
    loading_ = false;
    // 3. The proxy's own connections are never redirected: the library knows this
    // process as the running Gatemoor and leaves its connects alone.
    SetIgnorePid(OwnProcessId());
    ignoreValueSet_ = true;
    if (!PublishRunningProgram())
        Record("Interception", "the library's shared block cannot be had", 10, true);
    // 4., 5.
    Face().ScaleForDpi();
    exitRequested_ = false;
    sessionEnding_ = false;
    // 6.
    if (!InstallInterception(true))
        return EndStartup(pendingRestart_ ? TStartupResult::Restarting : TStartupResult::Failed);
    SetMainWindowHandle(window_->Window());
    Face().InstallHintHandler();
    // 7., 8.
    Progress("Initializing");
    Face().ShowActiveTabHint();
    unhandledExceptionSeen_ = false;
    Face().SetMinimumSize();
    // 9.
    const bool firstRun = Face().LoadSettings();
    if (Interrupted()) return EndStartup(TStartupResult::Interrupted);
    // 10.
    Progress("Loading Html Templates");
    templateForm_ = std::make_unique<THiddenForm1>();
    // 11.
    if (!StartReportServer())
        return EndStartup(pendingRestart_ ? TStartupResult::Restarting : TStartupResult::Failed);
    // 12.
    Progress("Loading Settings");
    Face().ShowAttachmentsTab();
    // 13.
    Progress("Loading File Attachment Info");
    LoadExtensionDatabase();
    // 14.
    if (!StartProxy()) return EndStartup(TStartupResult::Failed);
    proxyPort_ = proxy_->Port();
    if (Interrupted()) return EndStartup(TStartupResult::Interrupted);
    // 15.
    screening_ = ScreeningInterceptHandler(*extensions_);
    proxy_->SetOnInterceptEmail(
        [this](std::vector<std::string>& lines, TLinePieces& screened) { return InterceptEmail(lines, screened); });
    // 16., 17.
    if (!ConfirmInterception() || !RunSelfTest())
        return EndStartup(Interrupted() ? TStartupResult::Interrupted : TStartupResult::Failed);
    // 18., 19.
    Progress("Done");
    if (firstRun) {
        Face().ShowAttachmentsTab();
        (void)VornMessageDlg(std::string(kFirstRunText) + kFirstRunTlsText, TMsgDlgType::mtCustom,
                             mbOK);
    }
    // 20. - 24.
    FirstActivation(firstRun);
    // The program folder stays bounded: pruned now and once a day, off the event loop.
    StartPruning();
    pruneTimer_.setInterval(kPruneIntervalMs);
    connect(&pruneTimer_, &QTimer::timeout, this, [this] { StartPruning(); });
    pruneTimer_.start();
    initialising_ = false;
    Face().KeepSplashUntil(startTime_ + kSplashMinimum);
    Face().ReleaseSplash();
    SetStarting(false);
    if (Interrupted()) {
        Status("start-up interrupted: ending");
        return TStartupResult::Interrupted;
    }
    logSummaries_.setInterval(kLogSummaryTickMs);
    connect(&logSummaries_, &QTimer::timeout, this, [] {
        try {
            WriteLogSummaries();
        } catch (const std::exception& error) {
            (void)Transcript("VornMain", std::string("activity log: ") + error.what(), 10, true);
        }
    });
    logSummaries_.start();
    Status("running");
    // Questions of the TLS trust wait for this: they never hold up the start.
    if (tlsControl_) tlsControl_->AllowQuestions();
    // What went past while no Gatemoor ran (or this one was starting), then every few
    // seconds what goes past now.
    ReportStepAsides();
    stepAsideTimer_.start();
    return TStartupResult::Running;
}

bool TMainVornForm::InstallInterception(bool showErrors) {
    const int answer = LspVornInstall();
    if (answer > 0) {
        Status("redirection library installed in the session preload");
        if (!options_.restarted && RestartThroughLauncher()) return false;
    } else if (answer < 0 && !options_.restarted && !LspHookActiveInThisProcess()) {
        // Installed, but this process was started before (or outside) the preload: its
        // own checks cannot pass until it runs under it.
        if (RestartThroughLauncher()) return false;
    }
    if (answer != 0) return true;
    Status("the redirection library cannot be installed");
    if (showErrors)
        (void)VornMessageDlg(kInstallFailedText, TMsgDlgType::mtError, mbAbort | mbHelp, mrNone,
                             kWinsockHelpContext);
    Face().CloseWindow();
    AskToTerminate();
    return false;
}

// The restart is made in place: this process shuts down and then becomes the launcher
// (PID=0: nothing to wait for), which becomes the program. The process id, the terminal
// and the standard streams stay, so that whoever started the program (a terminal, a
// script, a session or service manager, xvfb-run) keeps waiting on the program itself; a
// launcher of its own would outlive its parent, and the program it started would lose
// what the parent held (the display xvfb-run closes once its child ends).
bool TMainVornForm::RestartThroughLauncher() {
    std::string launcher;
    for (const std::string& folder : {platform::ExecutableFolder(), platform::ProgramFolder()}) {
        const std::string candidate = folder + "/" + kLauncherName;
        if (!folder.empty() && IsExecutableFile(candidate)) {
            launcher = candidate;
            break;
        }
    }
    const std::string program = OwnExecutablePath();
    if (launcher.empty() || program.empty()) {
        Status("no launcher to restart with: going on without a restart");
        return false;
    }
    // The restarted program must not restart again, whatever its library does.
    ::setenv(kRestartedVariable, "1", 1);
    pendingRestart_ = TRestartRequest{
        launcher, {"-", "PID=0", "Exe=" + program, "CmdLine=" + JoinArguments(options_.arguments)}};
    Status("restarting under the redirection library");
    return true;
}

bool TMainVornForm::ListenForReports() {
    std::vector<int> ports{options_.reportPort};
    const int kept = StoredReportServicePort();
    if (options_.reportPort == kUsersReportPort) {
        ports.clear();
        if (kept != 0) ports.push_back(kept);
        if (kept != kDefaultReportServicePort) ports.push_back(kDefaultReportServicePort);
        // Another user's Gatemoor has it: a free port, kept for the next start.
        ports.push_back(0);
    }
    for (const int port : ports) {
        reportServer_->SetPort(port);
        if (!reportServer_->SetActive(true)) continue;
        if (options_.reportPort == kUsersReportPort && reportServer_->ListeningPort() != kept)
            StoreReportServicePort(reportServer_->ListeningPort());
        return true;
    }
    return false;
}

void TMainVornForm::MakeFilesPrivate() {
    const int narrowed = platform::NarrowToOwner(platform::ProgramFolder()) +
                         platform::NarrowToOwner(platform::SettingsFilePath(SettingsBaseName()));
    if (narrowed > 0)
        Record("Privacy",
               std::to_string(narrowed) +
                   " files and folders of the program folder and settings could be read by "
                   "other users of this computer; they are now the user's alone",
               10, false);
}

bool TMainVornForm::StartReportServer() {
    reportServer_ = std::make_unique<TSecurityHttpServer>();
    banner_ = std::make_unique<TBinaryData>(Face().Banner());
    RegisterServedPictures(*reportServer_, *templateForm_,
                           banner_->Data().empty() ? nullptr : banner_.get());
    reportServer_->SetHelpFolder(THelpViewer::DefaultHelpFolder());
    // Links are written with the user's secret from the first message on.
    if (LinkSecret().empty())
        Record("Privacy",
               "The report service's links cannot be protected: the settings store cannot keep "
               "their secret, so no link will be answered",
               10, true);
    if (ListenForReports()) {
        // The links of notices, and the check for the service's own links, name the port
        // in use.
        SetReportServicePort(reportServer_->ListeningPort());
        Status("report service listening on 127.0.0.1:" +
               std::to_string(reportServer_->ListeningPort()));
        return true;
    }
    Status("report service cannot listen on 127.0.0.1:" +
           std::to_string(options_.reportPort == kUsersReportPort ? kDefaultReportServicePort
                                                                  : options_.reportPort));
    const bool zoneAlarm = FindProcessByExePattern("*.ZLCLIENT.EXE") != 0;
    const int answer = VornMessageDlg(zoneAlarm ? kServerFailedZoneAlarmText : kServerFailedText,
                                      TMsgDlgType::mtError, mbAbort | mbRetry);
    if (answer == mrRetry) (void)RestartThroughLauncher();
    Face().CloseWindow();
    AskToTerminate();
    return false;
}

void TMainVornForm::LoadExtensionDatabase() {
    extensions_ = std::make_unique<TFileExtensionList>();
    reportServer_->SetExtensionDatabase(extensions_.get());
    const std::string path = RiskDatabasePath("Global");
    // A risk changed from a report's link lasts: it is saved at once.
    reportServer_->SetExtensionDatabaseFile(path);
    LoadRiskDatabase(*extensions_, path);
    Face().SetExtensionDatabase(extensions_.get());
}

bool TMainVornForm::StartProxy() {
    proxy_ = std::make_unique<TInterceptPop3Server>();
    if (!ActivateInterceptPop3Server(*proxy_)) {
        Status("POP3 proxy cannot listen");
        Face().CloseWindow();
        AskToTerminate();
        return false;
    }
    Status("POP3 proxy listening on 127.0.0.1:" + std::to_string(proxy_->Port()));
    tlsControl_ = std::make_unique<TTlsControl>(
        *proxy_, platform::ProgramFolder(),
        TTlsControl::THooks{[this](const std::string& line) { Status(line); },
                            [this](const std::string& title, const std::string& text) {
                                Face().Notify(title, text);
                            },
                            [this](bool screened) { tlsScreened_.store(screened); }});
    proxy_->SetOnTlsRefused([this](const std::string& server, const std::string& reason) {
        if (tlsControl_) tlsControl_->Refused(server, reason);
    });
    tlsControl_->Start();
    return true;
}

bool TMainVornForm::InstalledRecently() const {
    const auto day = ReadInstallDay();
    return day && DayNumber(Now()) - *day < kRecentInstallDays;
}

bool TMainVornForm::ConfirmInterception() {
    while (!ConfirmLSPIntercept()) {
        const std::string text = std::string(kInterceptFailedText) +
                                 (InstalledRecently() ? kRebootAdvice : kFirewallAdvice);
        if (Interrupted() ||
            VornMessageDlg(text, TMsgDlgType::mtWarning, mbAbort | mbRetry) != mrRetry ||
            Interrupted()) {
            Status("interception not confirmed");
            Face().CloseWindow();
            return false;
        }
    }
    Status("interception confirmed");
    return true;
}

bool TMainVornForm::RunSelfTest() {
    for (;;) {
        const std::string failure = RunInterceptSelfTest();
        if (failure.empty()) break;
        const std::string text = kInterceptFailedWithText + failure + "\r\n" +
                                 (InstalledRecently() ? kRebootAdvice : kFirewallAdvice);
        if (Interrupted() ||
            VornMessageDlg(text, TMsgDlgType::mtWarning, mbAbort | mbRetry) != mrRetry ||
            Interrupted()) {
            Status("self-test failed: " + failure);
            Face().CloseWindow();
            return false;
        }
    }
    Status("self-test passed");
    return true;
}

void TMainVornForm::FirstActivation(bool showSettings) {
    if (!firstActivation_) return;
    firstActivation_ = false;
    if (options_.developerMode) {
        Face().ShowNormally();
        return;
    }
    if (showSettings) {
        hideOnFirstActivation_ = false;
        Face().ShowSettingsOnFirstRun();
        return;
    }
    if (hideOnFirstActivation_) {
        Face().HideToTrayOnFirstActivation();
        hideOnFirstActivation_ = false;
    }
}

bool TMainVornForm::IsShuttingDown() const {
    return exitRequested_ || sessionEnding_ || shutDownDone_;
}

void TMainVornForm::EndSession() {
    sessionEnding_ = true;
    Face().SetSessionEnding(true);
    AskToTerminate();
}

void TMainVornForm::RequestExit() {
    exitRequested_ = true;
    AskToTerminate();
}

void TMainVornForm::Shutdown() {
    if (shutDownDone_) return;
    if (!terminateRequested_) AskToTerminate();
    // Only a program that set the value gives it back: a second instance, or one whose
    // start-up never got that far, never touches the library's shared values (another
    // Gatemoor may be using them).
    if (ignoreValueSet_ && !secondInstance_) {
        SetIgnorePid(0);
        WithdrawRunningProgram();
    }
    stepAsideTimer_.stop();
    proxyPort_ = 0;
    SetApplicationClosing();
    shutDownDone_ = true;
    try {
        (void)ProcessMessagesInMainThread();
    } catch (...) {
    }
    if (secondInstance_ || initialising_) return;
    StopPruning();
    // The proxy goes before the risk database it screens with: a message retrieved after
    // this point could otherwise reach a freed database. It waits for the messages its
    // threads are screening; its sessions end unfinished, so their mail programs leave
    // the messages on the server.
    if (tlsControl_) tlsControl_->Stop();
    proxy_.reset();
    reportServer_.reset();
    extensions_.reset();
}

void TMainVornForm::StartPruning() {
    if (pruner_ != nullptr) {
        if (!pruner_->Finished()) return;
        TThread::Free(pruner_);
        pruner_ = nullptr;
    }
    try {
        pruner_ = NewThread<TPruneProgramFolderThread>(ReadSetting(settings::kDelReports));
    } catch (const std::exception& error) {
        Record("Housekeeping", std::string("The program folder could not be pruned: ") + error.what(),
               10, true);
    }
}

void TMainVornForm::StopPruning() {
    pruneTimer_.stop();
    // It stops at its next file once asked.
    TThread::Free(pruner_);
    pruner_ = nullptr;
}

TInterceptVerdict TMainVornForm::InterceptEmail(std::vector<std::string>& lines, TLinePieces& screened) {
    // Set once before the proxy hands out its first message, and only read afterwards.
    return screening_ ? screening_(lines, screened) : TInterceptVerdict::Deliver;
}

int TMainVornForm::MessageCount(std::uint32_t message) const {
    std::lock_guard lock(countsMutex_);
    const auto found = messageCounts_.find(message);
    return found == messageCounts_.end() ? 0 : found->second;
}

void TMainVornForm::CountMessage(std::uint32_t message) {
    std::lock_guard lock(countsMutex_);
    ++messageCounts_[message];
}

std::optional<TRedirectOutcome> TMainVornForm::LastRedirectOutcome() const {
    const int outcome = lastRedirect_.load();
    if (outcome < 0) return std::nullopt;
    return static_cast<TRedirectOutcome>(outcome);
}

std::int64_t TMainVornForm::HandleMessage(const platform::BusMessage& message) {
    SetInsideMessageDispatch(true);
    struct Reset {
        ~Reset() { SetInsideMessageDispatch(false); }
    } reset;
    if (message.message == kWmLspRedirectRequest) return AnswerRedirectRequest(message);
    CountMessage(message.message);
    try {
        switch (message.message) {
            case kWmRestoreFromTray: Face().RestoreFromTray(); return 0;
            case kWmQueryEndSession: EndSession(); return 1;
            case kWmEndSession: EndSession(); return 0;
            case platform::kWmClose:
                if (Face().CloseRequested()) RequestExit();
                return 0;
            default: return 0;  // WM_USER+120 and +174 are only counted
        }
    } catch (const std::exception& error) {
        HandleUnhandledException(error);
    } catch (...) {
        const std::runtime_error unknown("unknown exception");
        HandleUnhandledException(unknown);
    }
    return 0;
}

std::int64_t TMainVornForm::AnswerRedirectRequest(const platform::BusMessage& message) {
    CountMessage(message.message);
    try {
        return RedirectRequest(message);
    } catch (const std::exception& error) {
        Record("Error", std::string("interception decision: ") + error.what(), 10, true);
    } catch (...) {
        Record("Error", "interception decision: unknown exception", 10, true);
    }
    return 0;
}

std::int64_t TMainVornForm::RedirectRequest(const platform::BusMessage& message) {
    TRedirectContext context = DefaultRedirectContext();
    context.ownProcessId = OwnProcessId();
    context.loading = loading_;
    context.shuttingDown = IsShuttingDown();
    context.developerMode = options_.developerMode;
    context.proxyPort = proxyPort_;
    const SettingRead<std::string> ports =
        TryReadSettingText(settings::kSecuritySection, settings::kPop3PortsName);
    context.pop3Ports = ParsePop3Ports(ports.found ? ports.value : settings::kPop3PortsDefault);
    context.screenTls = tlsScreened_.load();
    const TRedirectResult result = DecideRedirect(message.wParam, message.lParam, context);
    lastRedirect_ = static_cast<int>(result.outcome);
    const std::string who = "pid " + std::to_string(message.wParam) +
                            (result.exePath.empty() ? "" : " (" + result.exePath + ")");
    const std::string where =
        message.lParam >= 0 && message.lParam <= 0xFFFFFFFF
            ? AddressToText(static_cast<IpAddress>(message.lParam))
            : std::to_string(message.lParam);
    if (result.outcome == TRedirectOutcome::ProxyInactive)
        Record("Warning", kProxyInactiveWarning, 9, true);
    if (result.outcome == TRedirectOutcome::Redirected)
        Record("Interception", "POP3 connection of " + who + " to " + where + " redirected to " +
                                   SockAddrText(result.entry->Local) + ":" +
                                   std::to_string(context.proxyPort),
               3, false);
    else if (result.outcome == TRedirectOutcome::NotReady && context.shuttingDown)
        // Mail that goes past while the program ends is said so, as every step-aside is.
        Record("Interception",
               "POP3 connection of " + who + " to " + where +
                   " went straight to its server unscreened: Gatemoor is shutting down",
               10, true);
    else
        Record("Interception",
               "POP3 connection of " + who + " to " + where + " left alone: " +
                   std::string(RedirectOutcomeText(result.outcome)),
               2, false);
    return result.outcome == TRedirectOutcome::Redirected ? 1 : 0;
}

void TMainVornForm::ReportStepAsides() {
    const TStepAsideReport report = TakeStepAsides();
    if (report.Count() == 0) return;
    for (const TStepAside& stepAside : report.recorded)
        Record("Interception", StepAsideText(stepAside), 10, true);
    if (report.unrecorded > 0)
        Record("Interception",
               std::to_string(report.unrecorded) +
                   " more POP3 connections went straight to their servers unscreened; their "
                   "details were not kept",
               10, true);
    stepAsidesReported_ += report.Count();
    const std::string summary = StepAsideSummary(report);
    Status(summary);
    Face().ShowStepAsides(summary, stepAsidesReported_);
}

void TMainVornForm::HandleUnhandledException(const std::exception& error) {
    if (unhandledExceptionSeen_) return;
    unhandledExceptionSeen_ = true;
    try {
        if (dynamic_cast<const EVornServerListen*>(&error) != nullptr) return;
        const std::string text = error.what();
        WriteLog("Error", text, 10, true);
        if (text.find("Stack overflow") != std::string::npos) AskToTerminate();
    } catch (...) {
    }
}

}  // namespace gatemoor
