#include "shell/RedirectDecision.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "network/LSP.h"
#include "util/VornUtil.h"
#include "util/VornUtilProcess.h"

namespace gatemoor {
namespace {

constexpr std::uint16_t kPop3TlsPortNumber = 995;
constexpr std::string_view kExcludedPrograms[] = {"navapw32.exe", "ccapp.exe"};

std::string_view FileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view RedirectOutcomeText(TRedirectOutcome outcome) {
    switch (outcome) {
        case TRedirectOutcome::NotReady: return "not ready";
        case TRedirectOutcome::OwnProcess: return "own process";
        case TRedirectOutcome::IgnoredProcess: return "ignored process";
        case TRedirectOutcome::MalformedRequest: return "malformed request";
        case TRedirectOutcome::NoSuchProcess: return "no such process";
        case TRedirectOutcome::GatemoorProcess: return "another Gatemoor, process now ignored";
        case TRedirectOutcome::ProxyInactive: return "POP3 proxy inactive";
        case TRedirectOutcome::DeveloperMapi: return "MAPI program in developer mode";
        case TRedirectOutcome::ExcludedProgram: return "excluded program";
        case TRedirectOutcome::NoSharedAddress: return "no shared redirect address";
        case TRedirectOutcome::DestinationMismatch: return "shared address is not the destination";
        case TRedirectOutcome::LoopbackDestination: return "destination is a redirect address";
        case TRedirectOutcome::PortNotListed: return "port not among the POP3 ports";
        case TRedirectOutcome::TlsNotScreened: return "TLS sessions are not screened";
        case TRedirectOutcome::Redirected: return "redirected";
    }
    return "unknown";
}

std::vector<std::uint16_t> ParsePop3Ports(std::string_view text) {
    std::vector<std::uint16_t> ports;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',' || text[at] == '\t') {
            ++at;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        const bool ended = at == text.size() || text[at] == ' ' || text[at] == ',' || text[at] == '\t';
        if (digits == 0 || !ended || value == 0 || value > 65535) return {110, 995};
        if (std::find(ports.begin(), ports.end(), value) == ports.end())
            ports.push_back(static_cast<std::uint16_t>(value));
    }
    if (ports.empty()) return {110, 995};
    return ports;
}

IpAddress MarkRedirectAddress(IpAddress randomLoopback) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&randomLoopback);
    bytes[0] = 127;
    bytes[1] = 66;
    return randomLoopback;
}

bool IsRedirectAddress(IpAddress address) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return bytes[0] == 127 && bytes[1] == 66;
}

TRedirectContext DefaultRedirectContext() {
    TRedirectContext context;
    context.ignored = IgnoredProcessIds();
    context.intercepted = InterceptedProcessIds();
    context.mapping = IPMappingTable();
    context.sharedAddress = [] { return LspGetRedirectAddressPtr(); };
    context.processStarted = [](std::uint32_t pid) { return SystemProcessStart(pid); };
    context.exePath = [](std::uint32_t pid) { return ProcessExePath(pid); };
    context.isGatemoor = [](std::uint32_t pid, const std::string& exePath) {
        return RunsThisProgram(pid, &exePath);
    };
    context.randomLoopback = [] { return RandomLoopbackAddress(); };
    return context;
}

TRedirectResult DecideRedirect(std::uint64_t wParam, std::int64_t lParam,
                               const TRedirectContext& context) {
    TRedirectResult result;
    auto stop = [&result](TRedirectOutcome outcome) {
        result.outcome = outcome;
        return result;
    };
    if (context.loading || context.shuttingDown) return stop(TRedirectOutcome::NotReady);
    // A process id and an IPv4 address are 32-bit values; anything else is no request.
    if (wParam > 0xFFFFFFFFu || lParam < 0 || lParam > 0xFFFFFFFF)
        return stop(TRedirectOutcome::MalformedRequest);
    const auto pid = static_cast<std::uint32_t>(wParam);
    const auto destination = static_cast<IpAddress>(lParam);
    if (destination != 0 && pid == context.ownProcessId) return stop(TRedirectOutcome::OwnProcess);
    if (context.ignored && context.ignored->Find(pid)) return stop(TRedirectOutcome::IgnoredProcess);
    // A process that does not exist cannot be connecting: a forged announcement, which
    // would otherwise plant an entry in the tables.
    // Read once: the process list keeps it for the process it redirects.
    const std::uint64_t started = context.processStarted ? context.processStarted(pid) : 0;
    if (started == 0) return stop(TRedirectOutcome::NoSuchProcess);
    result.exePath = context.exePath ? context.exePath(pid) : std::string();
    const std::string& path = result.exePath;

    // Another Gatemoor's connects are its proxy's (one that is ending while this one
    // starts): left alone for as long as that process lives.
    if (destination != 0 && context.isGatemoor && context.isGatemoor(pid, path)) {
        if (context.ignored) context.ignored->Add(pid, started);
        return stop(TRedirectOutcome::GatemoorProcess);
    }
    if (context.proxyPort <= 0) return stop(TRedirectOutcome::ProxyInactive);
    if (context.developerMode && path.find("MAPI") != std::string::npos)
        return stop(TRedirectOutcome::DeveloperMapi);
    for (std::string_view name : kExcludedPrograms)
        if (FileNameOf(path) == name) return stop(TRedirectOutcome::ExcludedProgram);

    std::uint8_t* shared = context.sharedAddress ? context.sharedAddress() : nullptr;
    if (shared == nullptr) return stop(TRedirectOutcome::NoSharedAddress);
    TSockAddrIn requested{};
    std::memcpy(&requested, shared, sizeof requested);
    // The mapping is made from the shared address: it must be the destination that was
    // announced (and checked above), not something else written there.
    if (requested.sin_family != AF_INET || requested.sin_addr.s_addr != destination)
        return stop(TRedirectOutcome::DestinationMismatch);
    // A connection to one of our own redirect addresses would be mapped onto itself.
    if (IsRedirectAddress(destination)) return stop(TRedirectOutcome::LoopbackDestination);
    const std::uint16_t port = ntohs(requested.sin_port);
    if (std::find(context.pop3Ports.begin(), context.pop3Ports.end(), port) ==
        context.pop3Ports.end())
        return stop(TRedirectOutcome::PortNotListed);
    if (port == kPop3TlsPortNumber && !context.screenTls)
        return stop(TRedirectOutcome::TlsNotScreened);

    if (context.intercepted) context.intercepted->Add(pid, started);
    TIPMappingRec entry;
    entry.Orig = requested;
    entry.Local = requested;
    entry.Local.sin_addr.s_addr = MarkRedirectAddress(
        context.randomLoopback ? context.randomLoopback() : RandomLoopbackAddress());
    entry.Local.sin_port = htons(static_cast<std::uint16_t>(context.proxyPort));
    entry.PID = pid;
    std::memcpy(shared, &entry.Local, sizeof entry.Local);
    if (context.mapping) context.mapping->Add(entry);
    result.entry = entry;
    return stop(TRedirectOutcome::Redirected);
}

}  // namespace gatemoor
