// What the redirection library costs a program's ordinary connects: 10,000 loopback
// connects to a port other than 110, by the same child program with and without the
// library preloaded, in alternating rounds of one run. Prints the median wall time of
// each side and the median of the per-round ratios (preloaded / plain; target at most
// 1.05).
//
//   bench_connect [--library PATH] [--connects N] [--rounds R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The child's loop: connect, then close with a reset so that no port lingers in
// TIME_WAIT and thousands of rounds never run out of ports.
int ConnectLoop(int port, int count) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const linger reset{1, 0};
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            std::perror("connect");
            return 1;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    return 0;
}

struct Timing {
    double wall;
    double cpu;  // user + system of the child
};

Timing RunChild(const std::string& self, int port, int count, const std::string& preload) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string portText = std::to_string(port), countText = std::to_string(count);
    char loop[] = "--connect-loop";
    char* argv[] = {const_cast<char*>(self.c_str()), loop, portText.data(), countText.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) std::exit(1);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the connect loop failed\n");
        std::exit(1);
    }
    return {seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--connect-loop") == 0)
        return ConnectLoop(std::atoi(argv[2]), std::atoi(argv[3]));
    std::string library = GATEMOOR_BENCH_LSP_LIBRARY;
    int connects = 10000;
    int rounds = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--library") == 0) library = argv[i + 1];
        else if (std::strcmp(argv[i], "--connects") == 0) connects = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    const int port = ntohs(address.sin_port);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });

    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';

    std::vector<Timing> plain, preloaded;
    std::vector<double> wallRatios, cpuRatios;
    RunChild(self, port, connects, {});  // warm-up
    RunChild(self, port, connects, library);
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first, so a drifting machine favours neither.
        const bool plainFirst = round % 2 == 0;
        const Timing a = RunChild(self, port, connects, plainFirst ? std::string() : library);
        const Timing b = RunChild(self, port, connects, plainFirst ? library : std::string());
        const Timing& p = plainFirst ? a : b;
        const Timing& q = plainFirst ? b : a;
        plain.push_back(p);
        preloaded.push_back(q);
        wallRatios.push_back(q.wall / p.wall);
        cpuRatios.push_back(q.cpu / p.cpu);
    }
    stop = true;
    {  // wake the acceptor
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
    }
    acceptor.join();
    ::close(listener);

    auto column = [](const std::vector<Timing>& timings, double Timing::*field) {
        std::vector<double> values;
        for (const auto& t : timings) values.push_back(t.*field);
        return Median(values);
    };
    std::printf("%d connects to 127.0.0.1:%d, %d rounds; medians\n", connects, port, rounds);
    for (const auto& [name, timings] : {std::pair{"plain", &plain}, std::pair{"preloaded", &preloaded}})
        std::printf("%-10s wall %.3f s (%.2f us per connect), cpu %.3f s\n", name,
                    column(*timings, &Timing::wall), column(*timings, &Timing::wall) * 1e6 / connects,
                    column(*timings, &Timing::cpu));
    for (const auto& [name, ratios] : {std::pair{"wall", &wallRatios}, std::pair{"cpu", &cpuRatios}})
        std::printf("ratio preloaded/plain, %-4s median %.3f (min %.3f, max %.3f; target at most 1.05)\n",
                    name, Median(*ratios), *std::min_element(ratios->begin(), ratios->end()),
                    *std::max_element(ratios->begin(), ratios->end()));
    return 0;
}
