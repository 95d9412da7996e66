// gatemoor-pop3-proxy: the POP3 proxy on its own, for a developer who wants to fetch mail
// through it with a POP3 client that can bind its side of the connection. It listens on
// 127.0.0.1 and keeps a mapping from one 127.66.x.y client address to the given server
// standing, as the redirection would make one for each connection of a mail program.
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/VornThread.h"
#include "network/InterceptPop3Server.h"
#include "network/LSPTables.h"
#include "platform/EventLoopChoice.h"
#include "platform/ProgramFolder.h"
#include "screening/FileExtensions.h"
#include "tls/TlsScreening.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilSystem.h"

namespace {

using namespace gatemoor;

// Entries kept ready, so that clients connecting in quick succession each find one.
constexpr int kStandingMappings = 8;

volatile sig_atomic_t gStop = 0;

void PrintUsage(std::FILE* to) {
    std::fputs(
        "usage: gatemoor-pop3-proxy --server ADDRESS[:PORT] [--client-address 127.66.X.Y]\n"
        "                           [--port N] [--no-screening] [--tls-trust-file FILE]\n"
        "                           [--no-tls]\n"
        "Runs the POP3 proxy on 127.0.0.1 with a mapping from one loopback client address to\n"
        "a POP3 server, so that a POP3 client that binds its side to that address (curl\n"
        "--interface, mpop --source-ip) fetches mail through it:\n"
        "  --server ADDRESS[:PORT]  the real POP3 server, a dotted IPv4 address (port 110\n"
        "                           unless given)\n"
        "  --client-address 127.66.X.Y  the address clients bind their side to (default:\n"
        "                           drawn at random; 127.0.0.1 serves every client that\n"
        "                           does not bind its side)\n"
        "  --port N                 the proxy's port (default: searched from 1000 on, as the\n"
        "                           program does)\n"
        "  --no-screening           relay only, nothing is screened\n"
        "  --tls-trust-file FILE    TLS servers are verified with the system's authorities\n"
        "                           and those of FILE (PEM)\n"
        "  --no-tls                 TLS sessions (port 995, STLS) are relayed unscreened\n"
        "TLS sessions are screened with the authority in the program folder's TLS folder\n"
        "(made when missing); clients must trust its authority.pem.\n"
        "Every retrieved message goes through the screening with the stored settings; the\n"
        "backups, reports and activity log go below the program folder (GATEMOOR_HOME).\n"
        "Once ready it prints how to fetch, for example\n"
        "  curl --interface 127.66.1.2 -u USER:PASSWORD pop3://127.0.0.1:1042/1\n"
        "Stops on Ctrl-C or SIGTERM.\n",
        to);
}

bool ParsePort(std::string_view text, int& port) {
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), port);
    return problem == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string server;
    std::string client;
    int serverPort = 110;
    int port = 0;
    bool screening = true;
    bool tls = true;
    std::string trustFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--no-screening") {
            screening = false;
            continue;
        }
        if (arg == "--no-tls") {
            tls = false;
            continue;
        }
        if (arg == "--tls-trust-file" && i + 1 < args.size()) {
            trustFile = args[++i];
            continue;
        }
        if ((arg == "--server" || arg == "--client-address" || arg == "--port") &&
            i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (arg == "--server") {
                const std::size_t colon = value.find(':');
                server = value.substr(0, colon);
                if (colon != std::string::npos && !ParsePort(value.substr(colon + 1), serverPort)) {
                    std::fprintf(stderr, "gatemoor-pop3-proxy: bad port in --server %s\n",
                                 value.c_str());
                    return 2;
                }
            } else if (arg == "--client-address") {
                client = value;
            } else if (!ParsePort(value, port)) {
                std::fprintf(stderr, "gatemoor-pop3-proxy: bad --port %s\n", value.c_str());
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "gatemoor-pop3-proxy: unknown or incomplete option %s\n", arg.c_str());
        PrintUsage(stderr);
        return 2;
    }
    if (server.empty() || !IsDottedAddress(server)) {
        std::fprintf(stderr, "gatemoor-pop3-proxy: --server needs a dotted IPv4 address\n");
        PrintUsage(stderr);
        return 2;
    }
    if (client.empty()) {
        const IpAddress drawn = RandomLoopbackAddress();
        const auto* bytes = reinterpret_cast<const unsigned char*>(&drawn);
        client = "127.66." + std::to_string(bytes[2]) + "." + std::to_string(bytes[3] % 254 + 1);
    }
    if (!client.starts_with("127.") || !IsDottedAddress(client)) {
        std::fprintf(stderr, "gatemoor-pop3-proxy: --client-address must be a 127.x.y.z address\n");
        return 2;
    }

    // The same event loop as the program's.
    platform::TQtEventLoopChoice loopChoice;
    QCoreApplication app(argc, argv);
    loopChoice.Done();
    VornThreadModuleStart();
    VornUtilModuleStart();
    LogModuleStart();
    LspTablesModuleStart();
    int result = 0;
    {
        TFileExtensionList extensions;
        if (screening) {
            LoadRiskDatabase(extensions, RiskDatabasePath("Global"));
        }
        TInterceptPop3Server proxy;
        if (screening) proxy.SetOnInterceptEmail(ScreeningInterceptHandler(extensions));
        std::unique_ptr<tls::TTlsScreening> tlsScreening;
        if (tls) {
            std::string error;
            tlsScreening =
                tls::TTlsScreening::Open(platform::ProgramFolder() + "/TLS", trustFile, error);
            if (!tlsScreening)
                std::fprintf(stderr, "gatemoor-pop3-proxy: TLS sessions are relayed unscreened: %s\n",
                             error.c_str());
            proxy.SetTlsScreening(tlsScreening.get());
            proxy.SetOnTlsRefused([](const std::string& server, const std::string& reason) {
                std::fprintf(stderr, "gatemoor-pop3-proxy: TLS refused: %s: %s\n", server.c_str(),
                             reason.c_str());
            });
        }
        bool listening = false;
        if (port != 0) {
            proxy.SetPort(port);
            try {
                proxy.SetActive(true);
                listening = true;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "gatemoor-pop3-proxy: cannot listen: %s\n", error.what());
            }
        } else {
            listening = ActivateInterceptPop3Server(proxy);
        }
        if (!listening) {
            result = 1;
        } else {
            TIPMappingRec standing;
            standing.Local =
                MakeSockAddr(TextToAddress(client), static_cast<std::uint16_t>(proxy.Port()));
            standing.Orig =
                MakeSockAddr(TextToAddress(server), static_cast<std::uint16_t>(serverPort));
            standing.PID = 0;
            auto topUp = [&] {
                while (IPMappingTable()->Count() < kStandingMappings)
                    IPMappingTable()->Add(standing);
            };
            topUp();
            QTimer keeper;
            QObject::connect(&keeper, &QTimer::timeout, [&] {
                if (gStop) QCoreApplication::quit();
                topUp();
            });
            keeper.start(50);
            std::signal(SIGINT, [](int) { gStop = 1; });
            std::signal(SIGTERM, [](int) { gStop = 1; });
            std::printf("gatemoor-pop3-proxy: 127.0.0.1:%d from %s -> %s:%d%s\n", proxy.Port(),
                        client.c_str(), server.c_str(), serverPort,
                        screening ? "" : " (no screening)");
            std::printf("fetch with: curl --interface %s -u USER:PASSWORD pop3://127.0.0.1:%d/1\n",
                        client.c_str(), proxy.Port());
            if (tlsScreening)
                std::printf("TLS clients trust: %s\n",
                            tlsScreening->Authority().CertificatePath().c_str());
            std::fflush(stdout);
            app.exec();
        }
    }
    LspTablesModuleEnd();
    LogModuleEnd();
    VornUtilModuleEnd();
    VornThreadModuleEnd();
    return result;
}
