// The main window's answer to the redirection library's WM_USER+121: a process is about
// to connect to a POP3 server; should its connection go through the proxy? When it
// should, the library's shared redirect address is rewritten to a fresh 127.66.x.y
// address on the proxy's port, and the address mapping table remembers where the
// connection was meant to go, so that the proxy can open the real connection.
//
// Connections are told apart by who makes them, never by timing: the program's own
// process, and another Gatemoor of the user's (put on the ignored list while it runs),
// are left alone; every other process is a mail program, whatever server it connects to
// and whatever the proxy is connecting to at that moment.
//
// What the message carries is untrusted: any local program can announce anything. A
// request is redirected only when the process exists and the shared address holds the
// very IPv4 destination announced, which may not itself be one of this program's
// 127.66.x.y addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/LSPTables.h"

namespace gatemoor {

enum class TRedirectOutcome {
    NotReady,             // the window is being loaded or shutting down
    OwnProcess,           // this program's own connection (not the self-test's)
    IgnoredProcess,       // the process was found to be another Gatemoor before
    MalformedRequest,     // a process id or an address that cannot be one
    NoSuchProcess,        // no process with that id runs
    GatemoorProcess,      // another Gatemoor of this user's: its connects are its own
    ProxyInactive,        // the POP3 proxy is not listening
    DeveloperMapi,        // developer mode leaves MAPI programs alone
    ExcludedProgram,      // navapw32.exe and ccapp.exe are never intercepted
    NoSharedAddress,      // the library gives no shared redirect address
    DestinationMismatch,  // the shared address does not hold the announced destination
    LoopbackDestination,  // the destination is itself a 127.66.x.y address
    PortNotListed,        // the port is not one of the "POP3 Ports"
    TlsNotScreened,       // POP3 over TLS (port 995) while TLS sessions are not screened
    Redirected,
};

// A short text for the transcript.
[[nodiscard]] std::string_view RedirectOutcomeText(TRedirectOutcome outcome);

// Everything the decision looks at; the program fills it from its own state.
struct TRedirectContext {
    std::uint32_t ownProcessId = 0;
    bool loading = false;
    bool shuttingDown = false;
    bool developerMode = false;
    int proxyPort = 0;  // the proxy's listening port; 0 while it is not listening
    // The ports whose connections go through the proxy ("POP3 Ports").
    std::vector<std::uint16_t> pop3Ports{110, 995};
    // Whether TLS sessions are screened: connections to port 995 go through the proxy
    // only then, and otherwise straight to the server as without Gatemoor.
    bool screenTls = true;
    TProcessIdList* ignored = nullptr;
    TProcessIdList* intercepted = nullptr;
    TIPMapping* mapping = nullptr;
    // The library's 16-byte shared redirect address, or nullptr.
    std::function<std::uint8_t*()> sharedAddress;
    // When the process started (clock ticks since boot, as the process lists keep it);
    // 0 when no such process runs.
    std::function<std::uint64_t(std::uint32_t pid)> processStarted;
    std::function<std::string(std::uint32_t pid)> exePath;
    // Whether the process, whose executable path was read already, runs this very
    // program as this user.
    std::function<bool(std::uint32_t pid, const std::string& exePath)> isGatemoor;
    std::function<IpAddress()> randomLoopback;
};

// The context with the platform's and the redirection control's answers filled in
// (process list, executable paths, which processes are Gatemoors, random 127.x.y.z
// addresses, the library's shared address, the tables); the caller adds its own state.
[[nodiscard]] TRedirectContext DefaultRedirectContext();

struct TRedirectResult {
    TRedirectOutcome outcome = TRedirectOutcome::NotReady;
    std::string exePath;                // when it was looked up
    std::optional<TIPMappingRec> entry;  // the mapping made, when redirected
};

// wParam: the process id; lParam: the destination IPv4 address in network order (0 for
// 0.0.0.0). A redirected request has its shared address rewritten and its mapping added.
TRedirectResult DecideRedirect(std::uint64_t wParam, std::int64_t lParam,
                               const TRedirectContext& context);

// The "POP3 Ports" setting's text: port numbers separated by blanks or commas. Anything
// that is not a list of ports 1 to 65535 gives the default, 110 and 995.
[[nodiscard]] std::vector<std::uint16_t> ParsePop3Ports(std::string_view text);

// The address the decision hands out: 127.66.x.y from a random 127.a.x.y.
[[nodiscard]] IpAddress MarkRedirectAddress(IpAddress randomLoopback);
// True for 127.66.x.y.
[[nodiscard]] bool IsRedirectAddress(IpAddress address);

}  // namespace gatemoor
