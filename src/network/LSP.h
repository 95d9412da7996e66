// The program's side of the redirection library (libVornLspV6.so, src/redirect/): loading
// it and repairing it from its backup, its install, uninstall and version calls, the
// emergency removal through inst_lsp, and the start-up check that interception works.
// Every step is written to the transcript under the service "LSP". The tables that the
// redirection decision and the proxy share are in LSPTables.h.
//
// Files (docs/redirection.md):
//   GetLspDllPath        the per-user library folder (~/.local/lib/gatemoor, or
//                        GATEMOOR_LIB_DIR) + "/libVornLspV6.so", this platform's stand-in
//                        for the system folder: the session preload names this file
//   GetBackupLspDllPath  the program folder + "/libVornLspV6.so.bak"
//   inst_lsp             the program folder + "/inst_lsp"
//
// The uninstaller carries an older form of this module: library libVornLspV5.so and its
// backup, nothing written to the transcript, no version confirmation at module start.
// It selects it with LspUseUninstallerForm() before LspModuleStart().
#pragma once

#include <cstdint>
#include <string>

#include "platform/WindowBus.h"

namespace gatemoor {

// Messages from the library to the main window.
inline constexpr std::uint32_t kWmLspCounted = platform::kWmUser + 120;
// wParam: id of the process about to connect; lParam: its IPv4 destination in network
// order (0 for 0.0.0.0). The shared redirect address holds the destination meanwhile.
inline constexpr std::uint32_t kWmLspRedirectRequest = platform::kWmUser + 121;
inline constexpr std::uint32_t kWmLspConfirmIntercept = platform::kWmUser + 174;

// The shared redirect address: 16 bytes laid out as an IPv4 socket address (family 2 in
// host order, port and address in network order, 8 zero bytes), i.e. a sockaddr_in.
inline constexpr std::size_t kRedirectAddressSize = 16;

// Selects the uninstaller's form of this module; call before LspModuleStart.
void LspUseUninstallerForm();

[[nodiscard]] std::string GetLspDllPath();
[[nodiscard]] std::string GetBackupLspDllPath();

// Makes sure the library is loaded: the copy already in this process (preloaded), else
// the file at GetLspDllPath; when that fails it is restored from the backup, and when
// that fails too, the emergency uninstall runs and the answer is false.
bool LspDllReachable();

// -1 when the library cannot be loaded, 1 when it has no "Version", else its version.
[[nodiscard]] int LspGetDllVersion();

// The shared values inside the library, or nullptr (library not loadable, export
// missing, or no shared memory to be had).
[[nodiscard]] std::uint8_t* LspGetRedirectAddressPtr();
[[nodiscard]] std::uint32_t* LspGetIgnorePidPtr();

// Whether the session preload names this library.
[[nodiscard]] bool LspVornInstalled();

// -1 already installed, 0 failure, 1 installed now (the program must be restarted under
// the preload to be covered itself).
int LspVornInstall();

// Removes the session preload: the library's answer, or 0 (library not loadable: the
// emergency uninstall runs instead; export missing).
int LspVornUnInstall();

// The library's "ConfirmCurrentVersion", called once at start: its version when its
// shared memory can be had, 0 when not or when the library cannot be loaded (then the
// emergency uninstall runs).
int ConfirmCurrentVersion();

// Starts "<program folder>/inst_lsp UVorn" without waiting. False when it is missing or
// could not be started.
bool LspVornEmergencyUnInstall();

// The first interception check: connects to 0.0.0.0 port 110 and waits up to a second
// for the library's WM_USER+174 in the queue of this process's "TMainVornForm" window
// (which must exist on the bus). Call on that window's thread, with this process's id
// as the ignore-process value.
bool ConfirmLSPIntercept();

// Whether this process's own connects pass through the library (it was started under
// the preload). Interception checks of this process can only pass when they do.
[[nodiscard]] bool LspHookActiveInThisProcess();

// The installer's part on this platform: puts the shipped library (found beside the
// executable, in ../lib/gatemoor from it, or in the build tree's src/redirect) at
// GetLspDllPath and GetBackupLspDllPath, and inst_lsp and Launch into the program
// folder, each where it is missing or differs. False when any of them could not be
// put in place.
bool LspInstallShippedFiles();

// Module start: confirms the version (which loads the library), creates the tables of
// LSPTables.h and makes sure the library is loaded; the uninstaller's form does not
// confirm the version. Module end frees the tables and releases the library. Failures
// are written to the transcript, never raised.
void LspModuleStart();
void LspModuleEnd();

}  // namespace gatemoor
