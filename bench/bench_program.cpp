// The whole running program against a private Dovecot (needs root for port 110).
//
//   bench_program [--corpus DIR] [--messages N] [--rounds R]
//     N corpus messages (default 200) in one mailbox; `gatemoor --unattended` runs on a
//     fresh program folder. Each round retrieves all of them in one curl session (one
//     URL a message) straight from Dovecot, and the same command under gatemoor-run: the
//     library announces the connection, the program decides and maps it, the proxy
//     relays and screens every message. Alternating rounds; prints the median and best
//     wall time of each side and the ratio covered / straight (target: at most 1.1),
//     and the program's processor time a message.
//
//   bench_program --connections N [--strace]
//     N covered curl sessions that retrieve nothing (LIST of a mailbox of one message):
//     what one connection
//     costs the running program apart from the screening, in processor time, and with
//     --strace in system calls (strace -c -f on the program while they run, and on one
//     curl covered and straight: what the library adds to the mail program).
//   bench_program --connections N --trace FILE
//     every system call of the program during N such sessions, with time, thread and
//     stack (strace -f -tt -k), into FILE: where each of a connection's calls comes from.
//
// Everything the program and Dovecot write goes to a private folder below TMPDIR.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "support/DovecotServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace gatemoor::bench;
using gatemoor::test::DovecotServer;

const char* const kUser = "bench";

// All messages in one curl session; `covered` runs it under gatemoor-run.
double CurlAll(const std::string& server, int count, bool covered, const std::string& output) {
    std::vector<std::string> args;
    if (covered) args.push_back(GATEMOOR_RUN);
    for (const char* word : {"curl", "-sS", "-u"})
        args.emplace_back(word);
    args.push_back(std::string(kUser) + ":" + DovecotServer::kPassword);
    for (int n = 1; n <= count; ++n)
        args.push_back("pop3://" + server + "/" + std::to_string(n));
    const auto start = Clock::now();
    const int status = Run(args, output);
    const double seconds = Seconds(Clock::now() - start);
    if (status != 0) std::fprintf(stderr, "curl failed (%d)%s\n", status, covered ? " covered" : "");
    return seconds;
}

// A session that retrieves nothing: the connection's own cost.
int CurlList(const std::string& server, bool covered, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    if (covered) args.push_back(GATEMOOR_RUN);
    for (const char* word : {"curl", "-sS", "-u"})
        args.emplace_back(word);
    args.push_back(std::string(kUser) + ":" + DovecotServer::kPassword);
    args.push_back("pop3://" + server + "/");
    return Run(args);
}

// `count` connections while `strace`, attached to the program, records them (given time to
// attach first, and to write out after); then strace is ended.
void ConnectWhileTraced(pid_t strace, const std::string& server, int count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < count; ++i)
        (void)CurlList(server, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(strace, SIGINT);
    int status = 0;
    (void)waitpid(strace, &status, 0);
}

// Every system call of the program while `count` covered sessions run, with the
// time, the thread and the stack of each, into `path`: where a connection's calls come
// from.
void TraceConnections(const std::string& server, pid_t program, int count,
                      const std::string& path, const std::string& folder) {
    for (int i = 0; i < 3; ++i)
        (void)CurlList(server, true);
    const pid_t strace = Spawn({"strace", "-f", "-tt", "-k", "-s", "80", "-p",
                                std::to_string(program), "-o", path},
                               folder + "/strace.out");
    ConnectWhileTraced(strace, server, count);
    std::printf("the system calls of %d connections, with stacks: %s\n", count, path.c_str());
}

void MeasureConnections(const std::string& server, pid_t program, int count, bool trace,
                        const std::string& folder) {
    for (int i = 0; i < 3; ++i)
        (void)CurlList(server, true);
    const double before = CpuSeconds(program);
    const auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < count; ++i)
        failed += CurlList(server, true) != 0;
    const double wall = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds(program) - before;
    std::printf("%d connections (%d failed): gatemoor's processor time %.3f ms a connection; "
                "%.2f ms wall a session\n",
                count, failed, cpu * 1e3 / count, wall * 1e3 / count);
    if (!trace) return;
    const std::string programTrace = folder + "/program.strace";
    const pid_t strace = Spawn({"strace", "-c", "-f", "-p", std::to_string(program), "-o",
                                programTrace},
                               folder + "/strace.out");
    ConnectWhileTraced(strace, server, count);
    const long programCalls = StraceTotal(programTrace);
    std::printf("gatemoor's system calls while they ran (strace -c -f):\n%s",
                ReadAll(programTrace).c_str());
    const std::string coveredTrace = folder + "/covered.strace";
    const std::string straightTrace = folder + "/straight.strace";
    (void)CurlList(server, true, {"strace", "-c", "-f", "-o", coveredTrace});
    (void)CurlList(server, false, {"strace", "-c", "-f", "-o", straightTrace});
    const long covered = StraceTotal(coveredTrace);
    const long straight = StraceTotal(straightTrace);
    std::printf("system calls: gatemoor %.1f a connection; one curl session covered %ld, "
                "straight %ld (the library and gatemoor-run add %ld)\n",
                static_cast<double>(programCalls) / count, covered, straight, covered - straight);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string corpus = GATEMOOR_BENCH_CORPUS_DIR;
    if (const char* env = std::getenv("GATEMOOR_CORPUS")) corpus = env;
    int count = 200;
    int rounds = 5;
    int connections = 0;
    bool trace = false;
    std::string tracePath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--connections") {
            connections = std::atoi(argv[++i]);
        } else if (arg == "--strace") {
            trace = true;
        } else if (i + 1 < argc && arg == "--trace") {
            tracePath = argv[++i];
        } else if (i + 1 < argc && arg == "--corpus") {
            corpus = argv[++i];
        } else if (i + 1 < argc && arg == "--messages") {
            count = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--rounds") {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_program [--corpus DIR] [--messages N] [--rounds R]\n"
                                 "       bench_program --connections N [--strace | --trace FILE]\n");
            return 2;
        }
    }
    // A connection's own cost: one message in the mailbox, so that LIST is one line.
    if (connections > 0) count = 1;
    if (const std::string why = DovecotServer::Unavailable(); !why.empty()) {
        std::fprintf(stderr, "bench_program: private Dovecot unavailable: %s\n", why.c_str());
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-program-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    ::chmod(folder.c_str(), 0755);
    int result = 1;
    const std::string shm = "/gatemoor-lsp-bench-" + std::to_string(::getpid());
    {
        DovecotServer dovecot(folder + "/dovecot");
        const std::vector<std::string> files = CorpusFiles(corpus, count);
        std::size_t bytes = 0;
        for (const std::string& file : files) {
            dovecot.AddMessageFile(kUser, file);
            bytes += fs::file_size(file);
        }
        std::string error;
        if (!dovecot.Start(error)) {
            std::fprintf(stderr, "bench_program: %s\n", error.c_str());
            return 1;
        }
        // The program's own folders, seen by the clients too.
        for (const auto& [name, sub] : std::vector<std::pair<const char*, const char*>>{
                 {"GATEMOOR_HOME", "home"},
                 {"GATEMOOR_SETTINGS_DIR", "settings"},
                 {"GATEMOOR_BUS_DIR", "bus"},
                 {"XDG_RUNTIME_DIR", "runtime"},
                 {"XDG_CONFIG_HOME", "config"}, {"HOME", "user"},
                 {"GATEMOOR_LIB_DIR", "lib"}}) {
            const std::string path = folder + "/" + sub;
            fs::create_directories(path);
            ::chmod(path.c_str(), 0700);
            setenv(name, path.c_str(), 1);
        }
        setenv("GATEMOOR_LSP_SHM", shm.c_str(), 1);
        unsetenv("LD_PRELOAD");
        const std::string output = folder + "/gatemoor.out";
        const pid_t program =
            Spawn({GATEMOOR_PROGRAM, "--unattended", "--report-port", "0"}, output);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (program > 0 && Clock::now() < deadline &&
               ReadAll(output).find("running\n") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ReadAll(output).find("running\n") == std::string::npos) {
            std::fprintf(stderr, "bench_program: gatemoor did not start:\n%s", ReadAll(output).c_str());
        } else if (connections > 0 && !tracePath.empty()) {
            TraceConnections(dovecot.Address(), program, connections, tracePath, folder);
            result = 0;
        } else if (connections > 0) {
            MeasureConnections(dovecot.Address(), program, connections, trace, folder);
            result = 0;
        } else {
            const int n = static_cast<int>(files.size());
            std::printf("%d messages, %.1f MB; %d rounds, alternating\n", n, bytes / 1e6, rounds);
            const std::string curlOut = folder + "/curl.out";
            (void)CurlAll(dovecot.Address(), n, false, curlOut);
            (void)CurlAll(dovecot.Address(), n, true, curlOut);
            std::vector<double> straight, covered;
            double cpu = 0;
            for (int r = 0; r < rounds; ++r) {
                straight.push_back(CurlAll(dovecot.Address(), n, false, curlOut));
                const double before = CpuSeconds(program);
                covered.push_back(CurlAll(dovecot.Address(), n, true, curlOut));
                cpu += CpuSeconds(program) - before;
            }
            const double s = Median(straight);
            const double c = Median(covered);
            const double sMin = *std::min_element(straight.begin(), straight.end());
            const double cMin = *std::min_element(covered.begin(), covered.end());
            std::printf("curl straight %.3f s (min %.3f)  through gatemoor %.3f s (min %.3f)  "
                        "ratio %.2f (min/min %.2f)\n",
                        s, sMin, c, cMin, c / s, cMin / sMin);
            std::printf("gatemoor's processor time: %.1f us a message\n",
                        cpu * 1e6 / (static_cast<double>(rounds) * n));
            result = 0;
        }
        if (program > 0) {
            kill(program, SIGTERM);
            int status = 0;
            (void)waitpid(program, &status, 0);
        }
    }
    shm_unlink(shm.c_str());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}
