// The POP3 proxy against a private Dovecot, with real clients (needs root for port 110).
//
//   bench_proxy [--corpus DIR] [--messages N] [--rounds R]
//     N corpus messages (default 200) in one mailbox; each round retrieves all of them in
//     one session with curl and with Python's poplib, straight from Dovecot and through
//     gatemoor-pop3-proxy (with the screening), alternating. Prints the wall time of each
//     side and the ratio proxy / straight (target: at most 1.1).
//   bench_proxy --strace [--no-screening] [--corpus DIR] [--messages N] [--rounds R]
//     the same, and then the proxy's system calls a message (strace -c -f attached to it
//     while one curl and one poplib session retrieve every message): a figure that does
//     not depend on the machine's load, as the times do.
//   bench_proxy --tls [--corpus DIR] [--messages N] [--rounds R]
//     the same over TLS from the start (port 995): Dovecot with a certificate of a bench
//     authority, the proxy verifying it (its extra trust file) and standing in with its
//     own authority, which the clients trust by CURL_CA_BUNDLE and SSL_CERT_FILE (target:
//     ratio at most 1.3). Then the cost of one TLS session (connect, both handshakes,
//     greeting, QUIT) straight and through the proxy, with a cold certificate cache (the
//     first session of a fresh proxy process) and a warm one. Beside it, the proxy without
//     TLS (Dovecot's port 110 in the clear): what TLS adds to the proxy.
//   bench_proxy --tls --stand [--corpus DIR] [--messages N]
//     Dovecot and both proxies stay up until SIGINT or SIGTERM; prints one command line
//     for each side (curl and poplib: TLS straight, TLS through the proxy, plain through
//     the proxy), each fetching all N messages in one session, to be timed as whole
//     processes, pair by pair, by a tool that alternates them.
//   bench_proxy --memory [--megabytes M] [--changed]
//   (either with --no-screening: the proxy relays only, which shows its own share)
//     one message with an M MiB attachment (default 50) retrieved with curl through a
//     fresh proxy process; prints the proxy's peak resident size over the message's size
//     (target: at most 3), and the time beside the straight retrieval. With --changed the
//     message's text is HTML with a script, so the screening writes the message anew.
//
// Everything the proxy and Dovecot write goes to a private folder below TMPDIR.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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
#include <utility>
#include <vector>

#include "BenchProcesses.h"
#include "support/DovecotServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace gatemoor::bench;
using gatemoor::test::DovecotServer;

const char* const kUser = "bench";

// gatemoor-pop3-proxy in a process of its own, for the lifetime of the object.
class ProxyProcess {
public:
    ProxyProcess(const std::string& server, const std::string& home, bool screening,
                 const std::string& trustFile = {}) {
        const std::string output = home + "/proxy.out";
        fs::create_directories(home);
        setenv("GATEMOOR_HOME", home.c_str(), 1);
        // The client address the redirection would hand out, bound by the clients below;
        // one of its own for each proxy of this run.
        static int made = 0;
        source_ = "127.66." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(++made);
        std::vector<std::string> args = {GATEMOOR_POP3_PROXY, "--server", server,
                                         "--client-address", source_};
        if (!screening) args.push_back("--no-screening");
        if (!trustFile.empty()) args.insert(args.end(), {"--tls-trust-file", trustFile});
        pid_ = Spawn(args, output);
        unsetenv("GATEMOOR_HOME");
        // The proxy says where to connect once it listens.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && Clock::now() < end && url_.empty()) {
            const std::string text = ReadAll(output);
            const std::size_t at = text.find("pop3://");
            const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos)
                url_ = text.substr(at, text.rfind('/', end) - at);  // without the "/1"
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ProxyProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
    }
    // "pop3://127.0.0.1:port"
    [[nodiscard]] const std::string& Url() const { return url_; }
    // The address a client binds its side to, to be mapped to the server.
    [[nodiscard]] const std::string& Source() const { return source_; }
    // Processor time (user and system) used so far, in seconds.
    [[nodiscard]] pid_t Pid() const { return pid_; }
    [[nodiscard]] double CpuSeconds() const { return gatemoor::bench::CpuSeconds(pid_); }
    // Peak resident size so far, in KiB.
    [[nodiscard]] long PeakKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

private:
    pid_t pid_ = -1;
    std::string url_;
    std::string source_;
};

// All messages in one session: curl with one URL each (it keeps the connection); `source`,
// when given, is the address it binds its side to.
double CurlAll(const std::string& url, int count, const std::string& folder,
               const std::string& source = {}) {
    std::vector<std::string> args = {"curl", "-sS", "-u",
                                     std::string(kUser) + ":" + DovecotServer::kPassword};
    if (!source.empty()) args.insert(args.end(), {"--interface", source});
    for (int n = 1; n <= count; ++n)
        args.push_back(url + "/" + std::to_string(n));
    const auto start = Clock::now();
    const int status = Run(args, folder + "/curl.out");
    const double seconds = Seconds(Clock::now() - start);
    if (status != 0) std::fprintf(stderr, "curl failed (%d) on %s\n", status, url.c_str());
    return seconds;
}

// poplib, all messages in one session: HOST PORT USER PASSWORD COUNT SOURCE (SOURCE, when
// not empty, is the address it binds its side to).
const char* const kPoplibScript =
    "import poplib, socket, sys\n"
    "poplib._MAXLINE = 1 << 20\n"
    "class POP3(poplib.POP3):\n"
    "    def _create_socket(self, timeout):\n"
    "        source = (sys.argv[6], 0) if sys.argv[6] else None\n"
    "        return socket.create_connection((self.host, self.port), timeout, source)\n"
    "p = POP3(sys.argv[1], int(sys.argv[2]), timeout=120)\n"
    "p.user(sys.argv[3]); p.pass_(sys.argv[4])\n"
    "for n in range(1, int(sys.argv[5]) + 1):\n"
    "    p.retr(n)\n"
    "p.quit()\n";

double PoplibAll(const std::string& url, int count, const std::string& source = {}) {
    const std::string hostPort = url.substr(7);
    const std::string host = hostPort.substr(0, hostPort.find(':'));
    const std::string port =
        hostPort.find(':') == std::string::npos ? "110" : hostPort.substr(hostPort.find(':') + 1);
    const auto start = Clock::now();
    const int status = Run({"python3", "-c", kPoplibScript, host, port, kUser,
                            DovecotServer::kPassword, std::to_string(count), source});
    const double seconds = Seconds(Clock::now() - start);
    if (status != 0) std::fprintf(stderr, "poplib failed (%d) on %s\n", status, url.c_str());
    return seconds;
}

// The proxy's system calls while one curl session and one poplib session retrieve every
// message through it (strace -c -f attached to it), a message.
void TraceProxy(pid_t proxy, const std::string& url, const std::string& source, int count,
                const std::string& folder) {
    const std::string table = folder + "/proxy.strace";
    const pid_t strace = Spawn({"strace", "-c", "-f", "-p", std::to_string(proxy), "-o", table},
                               folder + "/strace.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)CurlAll(url, count, folder, source);
    (void)PoplibAll(url, count, source);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(strace, SIGINT);
    int status = 0;
    (void)waitpid(strace, &status, 0);
    std::printf("the proxy's system calls (strace -c -f, a curl and a poplib session):\n%s",
                ReadAll(table).c_str());
    std::printf("system calls: %.1f a message\n",
                static_cast<double>(StraceTotal(table)) / (2.0 * count));
}

int Throughput(const std::string& corpus, int count, int rounds, bool screening, bool trace,
               const std::string& folder) {
    DovecotServer dovecot(folder + "/dovecot");
    const std::vector<std::string> files = CorpusFiles(corpus, count);
    std::size_t bytes = 0;
    for (const std::string& file : files) {
        dovecot.AddMessageFile(kUser, file);
        bytes += fs::file_size(file);
    }
    std::string error;
    if (!dovecot.Start(error)) {
        std::fprintf(stderr, "bench_proxy: %s\n", error.c_str());
        return 1;
    }
    ProxyProcess proxy(dovecot.Address(), folder + "/home", screening);
    if (proxy.Url().empty()) {
        std::fprintf(stderr, "bench_proxy: the proxy did not start\n");
        return 1;
    }
    const std::string direct = "pop3://" + dovecot.Address();
    std::printf("%zu messages, %.1f MB; %d rounds, alternating\n", files.size(), bytes / 1e6,
                rounds);
    // One round each to warm up Dovecot's index and the page cache.
    (void)CurlAll(direct, static_cast<int>(files.size()), folder);
    (void)CurlAll(proxy.Url(), static_cast<int>(files.size()), folder, proxy.Source());
    std::vector<double> curlDirect, curlProxy, popDirect, popProxy;
    const double cpuBefore = proxy.CpuSeconds();
    for (int r = 0; r < rounds; ++r) {
        curlDirect.push_back(CurlAll(direct, static_cast<int>(files.size()), folder));
        curlProxy.push_back(
            CurlAll(proxy.Url(), static_cast<int>(files.size()), folder, proxy.Source()));
        popDirect.push_back(PoplibAll(direct, static_cast<int>(files.size())));
        popProxy.push_back(PoplibAll(proxy.Url(), static_cast<int>(files.size()), proxy.Source()));
    }
    const double cpu = proxy.CpuSeconds() - cpuBefore;
    auto report = [](const char* client, const std::vector<double>& straight,
                     const std::vector<double>& proxied) {
        const double s = Median(straight);
        const double p = Median(proxied);
        std::printf(
            "%-7s straight %.3f s (min %.3f)  proxy %.3f s (min %.3f)  ratio %.2f (min/min %.2f)\n",
            client, s, *std::min_element(straight.begin(), straight.end()), p,
            *std::min_element(proxied.begin(), proxied.end()), p / s,
            *std::min_element(proxied.begin(), proxied.end()) /
                *std::min_element(straight.begin(), straight.end()));
    };
    report("curl", curlDirect, curlProxy);
    report("poplib", popDirect, popProxy);
    std::printf("proxy processor time: %.1f us a message\n",
                cpu * 1e6 / (2.0 * rounds * static_cast<double>(files.size())));
    if (trace)
        TraceProxy(proxy.Pid(), proxy.Url(), proxy.Source(), static_cast<int>(files.size()),
                   folder);
    return 0;
}

// --- TLS ----------------------------------------------------------------------------------

const char* const kTlsName = "pop.bench.test";

// A bench authority and its certificate for the server's name and address, made with
// OpenSSL's command line; answers false when that fails.
bool MakeServerCertificate(const std::string& folder, const std::string& address) {
    const std::string script =
        "set -e; exec 2>&1; cd \"$1\"\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -subj '/CN=Bench Authority' -days 30 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pop.key "
        "-out pop.csr -subj \"/CN=$2\"\n"
        "printf 'subjectAltName=DNS:%s,IP:%s\\nextendedKeyUsage=serverAuth\\n' \"$2\" \"$3\" > ext\n"
        "openssl x509 -req -in pop.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
        "-extfile ext -out pop.pem\n"
        "cat pop.pem ca.pem > chain.pem\n";
    return Run({"sh", "-c", script, "sh", folder, kTlsName, address}, folder + "/openssl.out") == 0;
}

// "host:port" of a URL "pop3://host:port".
std::pair<std::string, std::string> HostPort(const std::string& url, const char* defaultPort) {
    const std::string hostPort = url.substr(url.find("//") + 2);
    const std::size_t colon = hostPort.find(':');
    return {hostPort.substr(0, colon),
            colon == std::string::npos ? defaultPort : hostPort.substr(colon + 1)};
}

// curl over TLS from the start to kTlsName, resolved to the URL's host; all `count`
// messages in one session.
std::vector<std::string> CurlTlsArgs(const std::string& url, int count,
                                     const std::string& source = {}) {
    const auto [host, port] = HostPort(url, "995");
    std::vector<std::string> args = {"curl", "-sS", "-u",
                                     std::string(kUser) + ":" + DovecotServer::kPassword,
                                     "--resolve", std::string(kTlsName) + ":" + port + ":" + host};
    if (!source.empty()) args.insert(args.end(), {"--interface", source});
    args.push_back(std::string("pop3s://") + kTlsName + ":" + port + "/[1-" +
                   std::to_string(count) + "]");
    return args;
}

double CurlTls(const std::string& url, int count, const std::string& folder,
               const std::string& bundle, const std::string& source = {}) {
    setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
    const auto start = Clock::now();
    const int status = Run(CurlTlsArgs(url, count, source), folder + "/curl.out");
    const double seconds = Seconds(Clock::now() - start);
    unsetenv("CURL_CA_BUNDLE");
    if (status != 0) std::fprintf(stderr, "curl failed (%d) on %s\n", status, url.c_str());
    return seconds;
}

// poplib's POP3_SSL with the default verifying context, to kTlsName resolved to HOST:
//   HOST PORT SOURCE USER PASSWORD SESSIONS COUNT
// COUNT messages in one session, or with SESSIONS > 0 that many sessions that only connect
// and QUIT, printing the milliseconds of each.
const char* const kPoplibTlsScript =
    "import poplib, socket, ssl, sys, time\n"
    "poplib._MAXLINE = 1 << 20\n"
    "host, port, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
    "context = ssl.create_default_context()\n"
    "class POP3(poplib.POP3_SSL):\n"
    "    def _create_socket(self, timeout):\n"
    "        plain = socket.create_connection((host, port), timeout,\n"
    "                                         (source, 0) if source else None)\n"
    "        return context.wrap_socket(plain, server_hostname=self.host)\n"
    "sessions = int(sys.argv[6])\n"
    "for s in range(sessions):\n"
    "    start = time.perf_counter()\n"
    "    p = POP3('pop.bench.test', port, timeout=120, context=context)\n"
    "    p.quit()\n"
    "    print('%.3f' % ((time.perf_counter() - start) * 1000))\n"
    "if sessions == 0:\n"
    "    p = POP3('pop.bench.test', port, timeout=120, context=context)\n"
    "    p.user(sys.argv[4]); p.pass_(sys.argv[5])\n"
    "    for n in range(1, int(sys.argv[7]) + 1):\n"
    "        p.retr(n)\n"
    "    p.quit()\n";

std::vector<std::string> PoplibTlsArgs(const std::string& script, const std::string& url,
                                       int count, const std::string& source = {},
                                       int sessions = 0) {
    const auto [host, port] = HostPort(url, "995");
    return {"python3", script, host, port, source, kUser, DovecotServer::kPassword,
            std::to_string(sessions), std::to_string(count)};
}

double PoplibTls(const std::string& script, const std::string& url, int count,
                 const std::string& bundle, const std::string& source = {}, int sessions = 0,
                 const std::string& output = "/dev/null") {
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const auto start = Clock::now();
    const int status = Run(PoplibTlsArgs(script, url, count, source, sessions), output);
    const double seconds = Seconds(Clock::now() - start);
    unsetenv("SSL_CERT_FILE");
    if (status != 0) std::fprintf(stderr, "poplib failed (%d) on %s\n", status, url.c_str());
    return seconds;
}

std::vector<double> Numbers(const std::string& text) {
    std::vector<double> numbers;
    std::istringstream in(text);
    for (double value; in >> value;)
        numbers.push_back(value);
    return numbers;
}

// Dovecot serving the sample over TLS (from the start on 995, and on 110 in the clear or
// after STLS) with a certificate of a bench authority for kTlsName.
struct TlsServer {
    explicit TlsServer(const std::string& folder) : dovecot(folder + "/dovecot") {}
    bool Start(const std::string& corpus, int count, const std::string& folder) {
        const std::string certificates = folder + "/certificates";
        fs::create_directories(certificates);
        if (!MakeServerCertificate(certificates, dovecot.Address())) {
            std::fprintf(stderr, "bench_proxy: openssl could not make the certificates\n");
            return false;
        }
        authority = certificates + "/ca.pem";
        dovecot.EnableTls({certificates + "/chain.pem", certificates + "/pop.key"});
        for (const std::string& file : CorpusFiles(corpus, count)) {
            dovecot.AddMessageFile(kUser, file);
            bytes += fs::file_size(file);
            ++messages;
        }
        std::string error;
        if (!dovecot.Start(error)) {
            std::fprintf(stderr, "bench_proxy: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    [[nodiscard]] std::string TlsAddress() const {
        return dovecot.Address() + ":" + std::to_string(DovecotServer::kTlsPort);
    }

    DovecotServer dovecot;
    std::string authority;  // the bench authority's certificate, which signed Dovecot's
    std::size_t bytes = 0;
    int messages = 0;
};

// A command line as a shell reads it back.
std::string Quoted(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        if (arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                  "_-./:=@,+") == std::string::npos && !arg.empty()) {
            line += arg;
            continue;
        }
        line += '\'';
        for (const char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::vector<std::string> WithEnvironment(const std::string& assignment,
                                         std::vector<std::string> args) {
    args.insert(args.begin(), {"env", assignment});
    return args;
}

int TlsThroughput(const std::string& corpus, int count, int rounds, const std::string& folder) {
    TlsServer server(folder);
    if (!server.Start(corpus, count, folder)) return 1;
    const std::string script = folder + "/fetch_tls.py";
    std::ofstream(script) << kPoplibTlsScript;
    const std::string direct = "pop3://" + server.TlsAddress();
    const std::string own = folder + "/home/TLS/authority.pem";
    const int n = server.messages;
    std::vector<double> curlDirect, curlProxy, curlPlain, popDirect, popProxy, popPlain;
    double cpu = 0;
    {
        ProxyProcess proxy(server.TlsAddress(), folder + "/home", true, server.authority);
        ProxyProcess plain(server.dovecot.Address(), folder + "/home-plain", true);
        if (proxy.Url().empty() || plain.Url().empty()) {
            std::fprintf(stderr, "bench_proxy: the proxy did not start\n");
            return 1;
        }
        std::printf("%d messages, %.1f MB, over TLS from the start; %d rounds, alternating\n", n,
                    server.bytes / 1e6, rounds);
        (void)CurlTls(direct, n, folder, server.authority);
        (void)CurlTls(proxy.Url(), n, folder, own, proxy.Source());
        (void)CurlAll(plain.Url(), n, folder, plain.Source());
        const double cpuBefore = proxy.CpuSeconds();
        for (int r = 0; r < rounds; ++r) {
            curlDirect.push_back(CurlTls(direct, n, folder, server.authority));
            curlProxy.push_back(CurlTls(proxy.Url(), n, folder, own, proxy.Source()));
            curlPlain.push_back(CurlAll(plain.Url(), n, folder, plain.Source()));
            popDirect.push_back(PoplibTls(script, direct, n, server.authority));
            popProxy.push_back(PoplibTls(script, proxy.Url(), n, own, proxy.Source()));
            popPlain.push_back(PoplibAll(plain.Url(), n, plain.Source()));
        }
        cpu = proxy.CpuSeconds() - cpuBefore;
    }
    auto report = [](const char* client, const std::vector<double>& straight,
                     const std::vector<double>& proxied, const std::vector<double>& plain) {
        const double s = Median(straight);
        const double p = Median(proxied);
        const double c = Median(plain);
        std::printf("%-7s TLS straight %.3f s, TLS proxy %.3f s: ratio %.2f; plain proxy %.3f s: "
                    "TLS proxy / plain proxy %.2f\n",
                    client, s, p, p / s, c, p / c);
    };
    report("curl", curlDirect, curlProxy, curlPlain);
    report("poplib", popDirect, popProxy, popPlain);
    std::printf("TLS proxy processor time: %.1f us a message\n", cpu * 1e6 / (2.0 * rounds * n));

    // One session's cost: the first session of a fresh proxy process finds the certificate
    // cache empty; the following ones find it warm.
    constexpr int kSessions = 20;
    (void)PoplibTls(script, direct, 0, server.authority, {}, kSessions, folder + "/sessions.out");
    std::vector<double> straight = Numbers(ReadAll(folder + "/sessions.out"));
    std::vector<double> cold;
    std::vector<double> warm;
    for (int r = 0; r < std::max(rounds, 3); ++r) {
        ProxyProcess proxy(server.TlsAddress(), folder + "/home", true, server.authority);
        (void)PoplibTls(script, proxy.Url(), 0, own, proxy.Source(), kSessions,
                        folder + "/sessions.out");
        const std::vector<double> times = Numbers(ReadAll(folder + "/sessions.out"));
        if (times.empty()) continue;
        cold.push_back(times.front());
        warm.insert(warm.end(), times.begin() + 1, times.end());
    }
    if (straight.size() > 1) straight.erase(straight.begin());  // Python's own first-use cost
    if (straight.empty() || cold.empty() || warm.empty()) {
        std::fprintf(stderr, "bench_proxy: the single sessions failed\n");
        return 1;
    }
    std::printf("one TLS session (connect, handshakes, greeting, QUIT): straight %.2f ms, "
                "proxy warm cache %.2f ms, proxy cold cache %.2f ms\n",
                Median(straight), Median(warm), Median(cold));
    return 0;
}

// Dovecot and both proxies stand until SIGINT or SIGTERM; the command lines that fetch the
// sample are printed, one a line, to be timed as whole processes by a tool that alternates
// them.
int TlsStand(const std::string& corpus, int count, const std::string& folder) {
    TlsServer server(folder);
    if (!server.Start(corpus, count, folder)) return 1;
    const std::string script = folder + "/fetch_tls.py";
    std::ofstream(script) << kPoplibTlsScript;
    const std::string plainScript = folder + "/fetch_plain.py";
    std::ofstream(plainScript) << kPoplibScript;
    const std::string direct = "pop3://" + server.TlsAddress();
    const std::string own = folder + "/home/TLS/authority.pem";
    const int n = server.messages;
    ProxyProcess proxy(server.TlsAddress(), folder + "/home", true, server.authority);
    ProxyProcess plain(server.dovecot.Address(), folder + "/home-plain", true);
    if (proxy.Url().empty() || plain.Url().empty()) {
        std::fprintf(stderr, "bench_proxy: the proxy did not start\n");
        return 1;
    }
    const auto [plainHost, plainPort] = HostPort(plain.Url(), "110");
    const std::string userPass = std::string(kUser) + ":" + DovecotServer::kPassword;
    const std::string caBundle = "CURL_CA_BUNDLE=";
    const std::string certFile = "SSL_CERT_FILE=";
    std::printf("%d messages, %.1f MB; each line fetches them all in one session:\n", n,
                server.bytes / 1e6);
    std::printf("curl TLS straight: %s\n",
                Quoted(WithEnvironment(caBundle + server.authority, CurlTlsArgs(direct, n)))
                    .c_str());
    std::printf("curl TLS proxy: %s\n",
                Quoted(WithEnvironment(caBundle + own, CurlTlsArgs(proxy.Url(), n, proxy.Source())))
                    .c_str());
    std::printf("curl plain proxy: %s\n",
                Quoted({"curl", "-sS", "-u", userPass, "--interface", plain.Source(),
                        plain.Url() + "/[1-" + std::to_string(n) + "]"})
                    .c_str());
    std::printf("poplib TLS straight: %s\n",
                Quoted(WithEnvironment(certFile + server.authority,
                                       PoplibTlsArgs(script, direct, n)))
                    .c_str());
    std::printf("poplib TLS proxy: %s\n",
                Quoted(WithEnvironment(certFile + own,
                                       PoplibTlsArgs(script, proxy.Url(), n, proxy.Source())))
                    .c_str());
    std::printf("poplib plain proxy: %s\n",
                Quoted({"python3", plainScript, plainHost, plainPort, kUser,
                        DovecotServer::kPassword, std::to_string(n), plain.Source()})
                    .c_str());
    std::printf("ready; Ctrl-C or SIGTERM ends it\n");
    // Blocked only now: the servers started above must still hear their own SIGTERM.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    (void)sigwait(&stop, &signal);
    return 0;
}

int Memory(int megabytes, bool changed, bool screening, const std::string& folder) {
    DovecotServer dovecot(folder + "/dovecot");
    const std::string message = BigMessage(megabytes, changed);
    dovecot.AddMessage(kUser, message);
    std::string error;
    if (!dovecot.Start(error)) {
        std::fprintf(stderr, "bench_proxy: %s\n", error.c_str());
        return 1;
    }
    const std::string direct = "pop3://" + dovecot.Address();
    (void)CurlAll(direct, 1, folder);  // Dovecot's index and the page cache
    const double straight = CurlAll(direct, 1, folder);
    const std::string straightCopy = ReadAll(folder + "/curl.out");
    ProxyProcess proxy(dovecot.Address(), folder + "/home", screening);
    if (proxy.Url().empty()) {
        std::fprintf(stderr, "bench_proxy: the proxy did not start\n");
        return 1;
    }
    const long idle = proxy.PeakKiB();
    const double through = CurlAll(proxy.Url(), 1, folder, proxy.Source());
    const long peak = proxy.PeakKiB();
    const std::string proxiedCopy = ReadAll(folder + "/curl.out");
    const double size = static_cast<double>(message.size());
    std::printf("message %.1f MiB; straight %.2f s, through the proxy %.2f s\n", size / 1048576,
                straight, through);
    std::printf(
        "proxy peak resident %.1f MiB (idle %.1f MiB): %.2f x the message (%.2f x without "
        "the idle process)\n",
        peak / 1024.0, idle / 1024.0, peak * 1024.0 / size, (peak - idle) * 1024.0 / size);
    std::printf("delivered %s\n",
                proxiedCopy == straightCopy ? "byte for byte" : "changed by the screening");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string corpus = GATEMOOR_BENCH_CORPUS_DIR;
    if (const char* env = std::getenv("GATEMOOR_CORPUS")) corpus = env;
    int count = 200;
    int rounds = 5;
    int megabytes = 50;
    bool memory = false;
    bool changed = false;
    bool screening = true;
    bool tls = false;
    bool stand = false;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            tls = true;
        } else if (arg == "--stand") {
            stand = true;
        } else if (arg == "--memory") {
            memory = true;
        } else if (arg == "--changed") {
            changed = true;
        } else if (arg == "--no-screening") {
            screening = false;
        } else if (arg == "--strace") {
            trace = true;
        } else if (i + 1 < argc && arg == "--corpus") {
            corpus = argv[++i];
        } else if (i + 1 < argc && arg == "--messages") {
            count = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--rounds") {
            rounds = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--megabytes") {
            megabytes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_proxy [--tls [--stand] | --strace] [--corpus DIR] [--messages N] [--rounds R] | "
                         "--memory [--megabytes M] [--changed]\n");
            return 2;
        }
    }
    if (const std::string why = DovecotServer::Unavailable(); !why.empty()) {
        std::fprintf(stderr, "bench_proxy: private Dovecot unavailable: %s\n", why.c_str());
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-proxy-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const int result = memory ? Memory(megabytes, changed, screening, folder)
                       : tls && stand ? TlsStand(corpus, count, folder)
                       : tls  ? TlsThroughput(corpus, count, rounds, folder)
                              : Throughput(corpus, count, rounds, screening, trace, folder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}
