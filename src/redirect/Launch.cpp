// Launch: restarts a program under the redirection library once the old process ends.
//
//   Launch - PID=<process id> Exe=<program path> CmdLine=<arguments>
//
// The main program starts it when it has just installed the session preload and must be
// started again to be covered itself. Launch waits for the process to end, then becomes
// the program, with the arguments of CmdLine (split at blanks, double quotes grouping)
// and the library preloaded. Without the library the program still starts, uncovered.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "redirect/PreloadCommand.h"

namespace {

using namespace gatemoor::redirect;

bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that ended but was not yet collected by its parent has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void WaitForEnd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        return;
    }
    if (errno == ESRCH) return;
    while (!Ended(pid))
        ::usleep(100'000);
}

int Usage() {
    std::fprintf(stderr, "usage: Launch - PID=<process id> Exe=<program> CmdLine=<arguments>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long pid = 0;
    std::string program;
    std::string commandLine;
    bool havePid = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-") continue;
        if (word.rfind("PID=", 0) == 0) {
            char* end = nullptr;
            errno = 0;
            pid = std::strtol(word.c_str() + 4, &end, 10);
            havePid = errno == 0 && end && *end == '\0' && end != word.c_str() + 4 && pid >= 0;
            if (!havePid) return Usage();
        } else if (word.rfind("Exe=", 0) == 0) {
            program = word.substr(4);
        } else if (word.rfind("CmdLine=", 0) == 0) {
            commandLine = word.substr(8);
        } else {
            return Usage();
        }
    }
    if (!havePid || program.empty()) return Usage();
    if (pid > 0) WaitForEnd(static_cast<pid_t>(pid));

    const std::string library = FindPreloadLibrary();
    if (library.empty())
        std::fprintf(stderr, "Launch: the redirection library was not found; starting %s uncovered\n",
                     program.c_str());
    std::vector<std::string> args{program};
    for (auto& word : SplitWords(commandLine))
        args.push_back(std::move(word));
    ExecUnderPreload(library, program, args);
    std::fprintf(stderr, "Launch: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
