// How long the program takes to start: the wall time from launching `gatemoor` to its
// "self-test passed" line, on a fresh profile (no settings, no program folder, no
// installed library: the first start of a new user) and on a warm one (the same profile
// started again), in alternating rounds after one warm-up start of the warm profile.
// Each start is then ended with SIGTERM; the time to its exit is the shutdown figure.
// Prints the minimum, median and maximum of each.
//
//   bench_startup [--program PATH] [--runs N] [--windowed]
//
// Without --windowed the program runs as `gatemoor --unattended`; with it, as the
// desktop program (splash, tray), which needs an X display: run it under
// `xvfb-run -a`. Every profile is a private folder below TMPDIR (settings, program
// folder, library folder, runtime folder, HOME and the XDG folders), so a Gatemoor the
// user runs is neither disturbed nor counted.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kReadyLine = "self-test passed";
constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr auto kStopLimit = std::chrono::seconds(30);

struct Options {
    std::string program;
    int runs = 5;
    bool windowed = false;
};

struct Timing {
    double startSeconds = 0;
    double stopSeconds = 0;
};

// A free loopback port for the report service, so that a running Gatemoor on 6173 does
// not stop the benchmark.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("bench_startup: free port");
        std::exit(1);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The environment of one profile: the caller's, with every folder Gatemoor writes or
// looks in moved below `root`.
std::vector<std::string> ProfileEnvironment(const fs::path& root) {
    const std::vector<std::pair<std::string, fs::path>> folders = {
        {"HOME", root / "home"},
        {"XDG_CONFIG_HOME", root / "config"},
        {"XDG_DATA_HOME", root / "data"},
        {"XDG_CACHE_HOME", root / "cache"},
        {"XDG_RUNTIME_DIR", root / "run"},
        {"GATEMOOR_HOME", root / "program"},
        {"GATEMOOR_SETTINGS_DIR", root / "settings"},
        {"GATEMOOR_BUS_DIR", root / "run" / "bus"},
        {"GATEMOOR_LIB_DIR", root / "lib"},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool moved = std::any_of(folders.begin(), folders.end(),
                                       [&](const auto& folder) { return folder.first == name; });
        if (!moved && name != "LD_PRELOAD" && name != "GATEMOOR_LSP_LIBRARY") env.push_back(entry);
    }
    for (const auto& [name, folder] : folders) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        env.push_back(name + "=" + folder.string());
    }
    return env;
}

// Starts the program in the profile below `root`, waits for its ready line, ends it with
// SIGTERM and waits for its exit. Nothing when it failed (said on standard error).
std::optional<Timing> RunOnce(const Options& options, const fs::path& root) {
    std::vector<std::string> args = {options.program};
    if (!options.windowed) args.push_back("--unattended");
    args.push_back("--report-port");
    args.push_back(std::to_string(FreePort()));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = ProfileEnvironment(root);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        std::perror("bench_startup: pipe");
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    pid_t pid = 0;
    const auto launched = Clock::now();
    const int spawned =
        ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "bench_startup: cannot start %s: %s\n", options.program.c_str(),
                     std::strerror(spawned));
        ::close(output[0]);
        return std::nullopt;
    }

    // Reads what the program writes until the ready line, a failure, its end or the limit.
    std::string text;
    std::optional<Clock::time_point> ready;
    bool open = true;
    while (!ready && open && Clock::now() - launched < kStartLimit) {
        pollfd wait{output[0], POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            open = false;
            continue;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.find(kReadyLine) != std::string::npos) ready = Clock::now();
    }

    // The program that runs: the one started, or the one the launcher started in its
    // place (the desktop program restarts itself under the library on a fresh profile),
    // whose id the single-instance lock holds. This process is the subreaper of both.
    pid_t running = pid;
    if (ready) {
        std::ifstream lock(root / "run" / "bus" / "Gatemoor.lock");
        long holder = 0;
        if (lock >> holder && holder > 0) running = static_cast<pid_t>(holder);
    }
    if (running != pid) ::waitpid(pid, nullptr, 0);
    pid = running;
    const auto stopping = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() - stopping < kStopLimit) {
        // Keeps the pipe drained so that a program writing at its end never blocks.
        pollfd wait{output[0], POLLIN, 0};
        if (open && ::poll(&wait, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(output[0], buffer, sizeof buffer);
            if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
            else open = false;
        } else if (!open) {
            ::usleep(1000);
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    const auto stopped = Clock::now();
    ::close(output[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    if (!ready || !ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_startup: %s\n--- what the program wrote ---\n%s\n---\n",
                     !ready ? "no \"self-test passed\" line"
                     : !ended ? "the program did not end within 30 s of SIGTERM"
                              : "the program did not end with exit status 0",
                     text.c_str());
        return std::nullopt;
    }
    return Timing{std::chrono::duration<double>(*ready - launched).count(),
                  std::chrono::duration<double>(stopped - stopping).count()};
}

void PrintFigures(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-22s min %7.3f s   median %7.3f s   max %7.3f s   (%zu runs)\n", name,
                values.front(), values[values.size() / 2], values.back(), values.size());
}

int Usage() {
    std::fprintf(stderr, "usage: bench_startup [--program PATH] [--runs N] [--windowed]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
#ifdef GATEMOOR_BENCH_PROGRAM
    options.program = GATEMOOR_BENCH_PROGRAM;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--program" && i + 1 < argc) options.program = argv[++i];
        else if (arg == "--runs" && i + 1 < argc) options.runs = std::atoi(argv[++i]);
        else if (arg == "--windowed") options.windowed = true;
        else return Usage();
    }
    if (options.program.empty() || options.runs < 1) return Usage();
    if (options.windowed && !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_startup: --windowed needs an X display (xvfb-run -a)\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/gatemoor-bench-startup.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("bench_startup: mkdtemp");
        return 1;
    }
    const fs::path work = pattern;

    std::printf("%s%s, %d runs of each\n", options.program.c_str(),
                options.windowed ? " (desktop program)" : " --unattended", options.runs);
    std::vector<double> fresh, warm, stop;
    int failures = 0;
    const fs::path warmRoot = work / "warm";
    if (!RunOnce(options, warmRoot)) ++failures;  // the warm profile's first start
    for (int round = 0; round < options.runs && failures == 0; ++round) {
        const fs::path freshRoot = work / ("fresh-" + std::to_string(round));
        if (const auto timing = RunOnce(options, freshRoot)) {
            fresh.push_back(timing->startSeconds);
            stop.push_back(timing->stopSeconds);
        } else {
            ++failures;
        }
        std::error_code ignored;
        fs::remove_all(freshRoot, ignored);
        if (const auto timing = RunOnce(options, warmRoot)) {
            warm.push_back(timing->startSeconds);
            stop.push_back(timing->stopSeconds);
        } else {
            ++failures;
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (failures != 0) return 1;
    PrintFigures("start, fresh profile", fresh);
    PrintFigures("start, warm profile", warm);
    PrintFigures("shutdown (SIGTERM)", stop);
    return 0;
}
