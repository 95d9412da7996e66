// gatemoor: the e-mail security screen. Until the tray program exists it offers the
// screening from the command line.
#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/VornThread.h"
#include "shell/ScreenCommand.h"

namespace {

constexpr const char* kSeeHelp = " (gatemoor --help lists the options)";

// Standard output is where messages and status lines go: a write that failed there
// (a full disk, a closed pipe) is a message lost, never a success. Closes it; says so on
// standard error unless `reported` already.
bool StandardOutputWritten(bool reported) {
    errno = 0;
    std::cout.flush();
    const bool ok = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (ok && closed) return true;
    if (!reported)
        std::fprintf(stderr, "gatemoor: cannot write to standard output: %s\n",
                     std::strerror(error != 0 ? error : errno != 0 ? errno : EIO));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(gatemoor::UsageText().c_str(), stderr);
        return gatemoor::kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << gatemoor::UsageText() << "\n" << gatemoor::SettingsHelpText();
        return StandardOutputWritten(false) ? gatemoor::kExitSuccess : gatemoor::kExitFailure;
    }
    if (args[0] != "--screen") {
        std::fprintf(stderr, "gatemoor: unknown command %s%s\n", args[0].c_str(), kSeeHelp);
        return gatemoor::kExitUsage;
    }
    gatemoor::TScreenCommand command;
    std::string error;
    if (!gatemoor::ParseScreenCommand({args.begin() + 1, args.end()}, command, error)) {
        std::fprintf(stderr, "gatemoor: %s%s\n", error.c_str(), kSeeHelp);
        return gatemoor::kExitUsage;
    }
    QCoreApplication app(argc, argv);
    gatemoor::VornThreadModuleStart();
    // Status lines go to standard error when the message itself goes to standard output.
    const bool messageOnStandardOutput = command.outFolder.empty() && !command.inPlace;
    std::ostream& status = messageOnStandardOutput ? std::cerr : std::cout;
    int result = gatemoor::RunScreenCommand(command, std::cin, std::cout, status, std::cerr);
    gatemoor::VornThreadModuleEnd();
    // A failed write that the run met is reported already; one that only the final
    // flush or close meets is not.
    if (!StandardOutputWritten(result != gatemoor::kExitSuccess)) result = gatemoor::kExitFailure;
    return result;
}
