// gatemoor --screen on one large message: the program's peak resident size over the
// message's size (target: at most 3 for a 50 MiB message that the screening changes).
//
//   bench_screen [--megabytes M] [--changed] [--rounds R]
//     one message of M MiB (default 50) with a base64 attachment, written to a file and
//     screened by `gatemoor --screen FILE --out DIR` in a fresh home and program folder,
//     R times (default 3); prints the peak resident size of each run (the child's
//     ru_maxrss) beside the file's size, and the wall time. With --changed the message's
//     text is HTML with a script, so the screening writes the message anew.
//
// Everything goes to a private folder below TMPDIR.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchProcesses.h"

namespace {

namespace fs = std::filesystem;
using namespace gatemoor::bench;

// One run of gatemoor --screen in a fresh home: its peak resident size in KiB, -1 when it
// failed.
long ScreenOnce(const std::string& message, const std::string& home) {
    fs::remove_all(home);
    fs::create_directories(home + "/out");
    const std::vector<std::string> environment = {
        "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
        "GATEMOOR_HOME=" + home + "/program", "QT_QPA_PLATFORM=offscreen"};
    std::vector<std::string> args = {"env"};
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {GATEMOOR_PROGRAM, "--screen", "--out", home + "/out", "--", message});
    const pid_t pid = Spawn(args, home + "/status");
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_screen: gatemoor --screen failed: %s\n", ReadAll(home + "/status").c_str());
        return -1;
    }
    std::printf("  %s", ReadAll(home + "/status").c_str());
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int megabytes = 50;
    int rounds = 3;
    bool changed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--changed") {
            changed = true;
        } else if (i + 1 < argc && arg == "--megabytes") {
            megabytes = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--rounds") {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_screen [--megabytes M] [--changed] [--rounds R]\n");
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-screen-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    const std::string message = folder + "/message.eml";
    {
        const std::string text = BigMessage(megabytes, changed);
        std::ofstream(message, std::ios::binary) << text;
    }
    const double size = static_cast<double>(fs::file_size(message));
    int result = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        const long peak = ScreenOnce(message, folder + "/home");
        const double seconds = Seconds(Clock::now() - start);
        if (peak < 0) {
            result = 1;
            break;
        }
        std::printf("message %.1f MiB; peak resident %.1f MiB: %.2f x the message; %.2f s\n", size / 1048576,
                    peak / 1024.0, peak * 1024.0 / size, seconds);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}
