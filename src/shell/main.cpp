// gatemoor: the e-mail security screen. Without a command it is the desktop program;
// `--unattended` runs the same program without any window (tests, servers, scripts);
// `--screen` screens message files from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSessionManager>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/VornThread.h"
#include "mail/VornUrl.h"
#include "platform/EventLoopChoice.h"
#include "platform/QtText.h"
#include "platform/SystemServices.h"
#include "shell/ProgramModules.h"
#include "shell/RuntimeFiles.h"
#include "shell/ScreenCommand.h"
#include "shell/SessionEnd.h"
#include "shell/VornMain.h"
#include "shell/WindowFace.h"
#include "util/VornUtil.h"

namespace {

using namespace gatemoor;

constexpr const char* kSeeHelp = " (gatemoor --help lists the options)";

constexpr const char* kProgramUsage =
    "usage: gatemoor [--unattended] [--report-port PORT] [-Minimize]\n"
    "Runs the e-mail security screen: the report service, the POP3 proxy and the\n"
    "interception of mail programs started under the redirection library (gatemoor-run\n"
    "PROGRAM, or every program of a session once it is installed).\n"
    "  --unattended          no window: every question takes its safe answer and is\n"
    "                        written to the activity log; one line per start-up step\n"
    "                        on standard output; ends on SIGTERM or SIGINT (exit 0)\n"
    "  --report-port PORT    the report service's port (default: this user's own, 6173\n"
    "                        when it was free; 0 any free one)\n"
    "  -Minimize             the automatic start's switch (the window goes to the tray)\n"
    "\n";

// Standard output is where messages and status lines go: a write that failed there
// (a full disk, a closed pipe) is a message lost, never a success. Closes it; says so on
// standard error unless `reported` already. `earlierError`: the error of a write that
// failed before (a long text flushed part by part), which the final flush cannot tell.
bool StandardOutputWritten(bool reported, int earlierError = 0) {
    errno = 0;
    std::cout.flush();
    const bool ok = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error = earlierError != 0 ? earlierError : errno;
    const bool closed = std::fclose(stdout) == 0;
    if (ok && closed) return true;
    if (!reported)
        std::fprintf(stderr, "gatemoor: cannot write to standard output: %s\n",
                     std::strerror(error != 0 ? error : errno != 0 ? errno : EIO));
    return false;
}

// The application object whose event dispatch hands the first escaping exception to
// the main window's handler instead of ending the program.
template <class Base>
class TVornApplication : public Base {
public:
    TVornApplication(int& argc, char** argv) : Base(argc, argv) {}
    void SetForm(TMainVornForm* form) { form_ = form; }

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Base::notify(receiver, event);
        } catch (const std::exception& error) {
            if (form_) form_->HandleUnhandledException(error);
        } catch (...) {
            const std::runtime_error unknown("unknown exception");
            if (form_) form_->HandleUnhandledException(unknown);
        }
        return false;
    }

private:
    TMainVornForm* form_ = nullptr;
};

struct TRunOptions {
    bool unattended = false;
    int reportPort = kUsersReportPort;
};

bool ParsePort(const std::string& text, int& port) {
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), port);
    return problem == std::errc() && end == text.data() + text.size() && port >= 0 && port < 65536;
}

// The running program's options; false with `error` for a bad command line. The
// developer switch and the automatic start's switch are taken (any case) and left to
// the program.
bool ParseRunOptions(const std::vector<std::string>& args, TRunOptions& options,
                     std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        if (arg == "--unattended") {
            options.unattended = true;
        } else if (arg == "--report-port" || arg.starts_with("--report-port=")) {
            if (arg == "--report-port") {
                if (i + 1 == args.size()) {
                    error = "--report-port needs a port number";
                    return false;
                }
                value = args[++i];
            } else {
                value = arg.substr(std::strlen("--report-port="));
            }
            if (!ParsePort(value, options.reportPort)) {
                error = "--report-port must be a port number from 0 to 65535, not " + value;
                return false;
            }
        } else if (AsciiLower(arg) == "-minimize" || AsciiLower(arg) == "-tavrin") {
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

void PrintStatus(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int RunGatemoor(int argc, char** argv, const std::vector<std::string>& args,
                const TRunOptions& run) {
    // The launcher's restart is told apart by its mark, which later children must not see.
    const bool restarted = std::getenv(kRestartedVariable) != nullptr;
    ::unsetenv(kRestartedVariable);

    // Qt's own event loop (the log file browser is Qt's own dialog: a GTK one would need
    // glib's).
    platform::TQtEventLoopChoice loopChoice;
    std::unique_ptr<QCoreApplication> app;
    TVornApplication<QCoreApplication>* coreApp = nullptr;
    TVornApplication<QApplication>* guiApp = nullptr;
    if (run.unattended) {
        app.reset(coreApp = new TVornApplication<QCoreApplication>(argc, argv));
    } else {
        app.reset(guiApp = new TVornApplication<QApplication>(argc, argv));
        QApplication::setQuitOnLastWindowClosed(false);
    }
    loopChoice.Done();

    // Files that another user could have planted are refused before anything is started.
    if (const std::string problem = RuntimeFilesProblem(); !problem.empty()) {
        PrintStatus("cannot start: " + problem);
        std::fprintf(stderr, "gatemoor: %s\n", problem.c_str());
        if (guiApp)
            QMessageBox::critical(nullptr, QStringLiteral("Gatemoor"), platform::ToQString(problem));
        return 1;
    }

    TModuleSequence modules(ProgramModules());
    modules.StartAll();
    TStartupResult started = TStartupResult::Failed;
    std::optional<TRestartRequest> restart;
    {
        const bool developer = IsDeveloperMode(args);
        std::unique_ptr<TWindowFace> face;
        if (!run.unattended) face = std::make_unique<TWindowFace>(developer);
        TMainVornFormOptions options;
        options.unattended = run.unattended;
        options.reportPort = run.reportPort;
        options.developerMode = developer;
        options.restarted = restarted;
        options.arguments = args;
        options.statusLine = PrintStatus;
        options.face = face.get();
        TMainVornForm form(std::move(options));
        if (face) face->SetForm(&form);
        if (coreApp) coreApp->SetForm(&form);
        if (guiApp) {
            guiApp->SetForm(&form);
            // The session manager's quit request ends the program like SIGTERM.
            QObject::connect(guiApp, &QGuiApplication::commitDataRequest, guiApp,
                             [&form](QSessionManager&) { form.EndSession(); });
        }
        InstallSessionEndSignals([&form] { form.EndSession(); });
        started = form.Start();
        if (started == TStartupResult::Running && !form.TerminateRequested()) app->exec();
        if (started == TStartupResult::Running) PrintStatus("shutting down");
        form.Shutdown();
        restart = form.PendingRestart();
        if (coreApp) coreApp->SetForm(nullptr);
        if (guiApp) guiApp->SetForm(nullptr);
    }
    modules.EndAll();
    if (restart) {
        std::vector<char*> words;
        words.push_back(const_cast<char*>(restart->launcher.c_str()));
        for (std::string& word : restart->arguments)
            words.push_back(word.data());
        words.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        app.reset();
        ::execv(restart->launcher.c_str(), words.data());
        PrintStatus("cannot start the launcher " + restart->launcher + ": " +
                    std::strerror(errno));
        return 1;
    }
    if (started == TStartupResult::Running) PrintStatus("ended");
    return started == TStartupResult::Failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Backups, reports and records hold the user's mail: nothing the program makes is for
    // other users' eyes.
    ::umask(077);
    gatemoor::platform::RaiseDescriptorLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        errno = 0;
        std::cout << kProgramUsage << UsageText() << "\n" << SettingsHelpText();
        const int error = std::cout.good() && !std::ferror(stdout) ? 0 : errno;
        return StandardOutputWritten(false, error) ? kExitSuccess : kExitFailure;
    }
    if (args.empty() || args[0] != "--screen") {
        TRunOptions run;
        std::string error;
        if (!ParseRunOptions(args, run, error)) {
            std::fprintf(stderr, "gatemoor: %s%s\n", error.c_str(), kSeeHelp);
            return kExitUsage;
        }
        return RunGatemoor(argc, argv, args, run);
    }
    TScreenCommand command;
    std::string error;
    if (!ParseScreenCommand({args.begin() + 1, args.end()}, command, error)) {
        std::fprintf(stderr, "gatemoor: %s%s\n", error.c_str(), kSeeHelp);
        return kExitUsage;
    }
    // With TZ unset the C library looks at /etc/localtime again for every local time it
    // converts (an archive's member dates do, one by one); for one run the zone is read
    // once. The same zone either way: it is what an unset TZ means.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    QCoreApplication app(argc, argv);
    VornThreadModuleStart();
    // Status lines go to standard error when the message itself goes to standard output.
    const bool messageOnStandardOutput = command.outFolder.empty() && !command.inPlace;
    std::ostream& status = messageOnStandardOutput ? std::cerr : std::cout;
    command.statusLineByLine = ::isatty(messageOnStandardOutput ? STDERR_FILENO : STDOUT_FILENO) == 1;
    int result = RunScreenCommand(command, std::cin, std::cout, status, std::cerr);
    VornThreadModuleEnd();
    // A failed write that the run met is reported already; one that only the final
    // flush or close meets is not.
    if (!StandardOutputWritten(result != kExitSuccess)) result = kExitFailure;
    return result;
}
