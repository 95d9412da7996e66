// What the benchmarks that run real programs share: starting them, their processor time,
// the corpus sample they fetch, and the median of rounds.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace gatemoor::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts a program (searched on PATH) with its standard output in `outputPath`; answers
// its pid, -1 when it could not be started.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& outputPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Runs a program to its end with its output in `outputPath` (or nowhere); answers its
// exit status, -1 when it could not be started.
inline int Run(const std::vector<std::string>& args, const std::string& outputPath = "/dev/null") {
    const pid_t pid = Spawn(args, outputPath);
    if (pid < 0) return -1;
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A message of about `megabytes` MiB: a short text part and a base64 attachment (76
// characters a line, random letters). With `changed` the text is HTML with a script, so
// the screening writes the message anew, the attachment with it.
inline std::string BigMessage(int megabytes, bool changed) {
    std::string message =
        "From: Sender <sender@example.org>\r\nTo: bob@example.org\r\nSubject: big attachment\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n";
    message += changed ? "Content-Type: text/html\r\n\r\n<html><body>The figures are attached."
                         "<script>alert(1)</script></body></html>\r\n--b\r\n"
                       : "Content-Type: text/plain\r\n\r\nThe figures are attached.\r\n--b\r\n";
    message +=
        "Content-Type: application/pdf; name=\"figures.pdf\"\r\n"
        "Content-Disposition: attachment; filename=\"figures.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
    std::uint32_t state = 12345;
    std::string line(76, 'A');
    while (message.size() < target) {
        for (char& c : line) {
            state = state * 1103515245u + 12345u;
            c = alphabet[(state >> 16) % 64];
        }
        message += line;
        message += "\r\n";
    }
    message += "--b--\r\n";
    return message;
}

// Processor time (user and system) a process has used so far, in seconds: from the
// process's own CPU clock (nanoseconds, every thread, ended ones too), else from /proc in
// clock ticks (10 ms).
inline double CpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &used) == 0)
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `count` corpus messages spread over every source of the corpus.
inline std::vector<std::string> CorpusFiles(const std::string& corpus, int count) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus))
        if (entry.is_regular_file() && entry.path().extension() == ".eml")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> chosen;
    const double step = files.size() > static_cast<std::size_t>(count)
                            ? static_cast<double>(files.size()) / count
                            : 1.0;
    for (double at = 0; chosen.size() < static_cast<std::size_t>(count) && at < files.size();
         at += step)
        chosen.push_back(files[static_cast<std::size_t>(at)]);
    return chosen;
}

// The "total" line of a `strace -c` table: the number of calls, -1 when there is none.
inline long StraceTotal(const std::string& path) {
    std::istringstream in(ReadAll(path));
    std::string line;
    long calls = -1;
    while (std::getline(in, line))
        if (line.find(" total") != std::string::npos) {
            std::istringstream words(line);
            std::string word;
            std::vector<std::string> all;
            while (words >> word)
                all.push_back(word);
            // % time, seconds, usecs/call, calls, [errors,] "total"
            if (all.size() >= 5) calls = std::atol(all[3].c_str());
        }
    return calls;
}

}  // namespace gatemoor::bench
