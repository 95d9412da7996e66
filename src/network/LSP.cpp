#include "network/LSP.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/Transcript.h"
#include "network/LSPTables.h"
#include "platform/BusEndpoint.h"
#include "platform/ProgramFolder.h"
#include "redirect/LibraryFolder.h"
#include "util/VornUtilProcess.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kService = "LSP";
constexpr const char* kMainWindowClass = "TMainVornForm";
constexpr const char* kRemovalProgram = "inst_lsp";
constexpr const char* kLauncher = "Launch";
constexpr int kConfirmChecks = 10;

struct Form {
    const char* libraryName;
    bool transcript;
};
constexpr Form kProgramForm{redirect::kLspLibraryName, true};
constexpr Form kUninstallerForm{redirect::kUninstallerLspLibraryName, false};

const Form* gForm = &kProgramForm;
// The library handle; loads and releases are serialised, lookups in it are not.
std::recursive_mutex gHandleMutex;
void* gHandle = nullptr;

void Log(const char* service, const std::string& text, std::uint8_t level, bool isError) {
    if (!gForm->transcript) return;
    [[maybe_unused]] const bool written = Transcript(service, text, level, isError);
    assert(written);
}

void Log(const std::string& text, std::uint8_t level, bool isError) {
    Log(kService, text, level, isError);
}

// An operation's failure is written as "EXCEPION <operation> <message>" and passed on.
template <class Operation>
auto Guarded(const char* name, Operation operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const std::exception& error) {
        Log(std::string("EXCEPION ") + name + " " + error.what(), 10, true);
        throw;
    }
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<std::string> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Replaces `to` with a copy of `from`, through a new file renamed into place: the old
// library stays intact for every process that has it mapped.
bool ReplaceWithCopy(const std::string& from, const std::string& to) {
    const auto bytes = ReadWhole(from);
    if (!bytes) return false;
    std::error_code error;
    fs::create_directories(fs::path(to).parent_path(), error);
    const std::string temporary = to + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    ::chmod(temporary.c_str(), 0755);
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

bool SameContent(const std::string& a, const std::string& b) {
    const auto first = ReadWhole(a);
    const auto second = ReadWhole(b);
    return first && second && *first == *second;
}

// Loads the library: the copy already in this process, else the file in the library
// folder. On success the handle is set and the module's path answered.
std::optional<std::string> Load() {
    std::lock_guard lock(gHandleMutex);
    if (!gHandle) gHandle = ::dlopen(gForm->libraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!gHandle) gHandle = ::dlopen(GetLspDllPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!gHandle) return std::nullopt;
    return ModuleFileName(gHandle);
}

void* Export(const char* name) {
    std::lock_guard lock(gHandleMutex);
    return gHandle ? ::dlsym(gHandle, name) : nullptr;
}

void LogMissingExport(const char* name) {
    Log(std::string("loaded lsp dll but entry point \"") + name + "\" not found", 10, true);
}

std::string EmergencyText(const char* operation) {
    return std::string(operation) + " called but Dll not reachable.  Doing emergency uninstall.";
}

// Where shipped files are found: beside the executable, in an installed tree's
// lib/gatemoor, or in a build tree's src/redirect.
std::optional<std::string> FindShipped(const std::string& name) {
    const std::string folder = platform::ExecutableFolder();
    if (folder.empty()) return std::nullopt;
    for (const char* relative : {"", "/../lib/gatemoor", "/../redirect", "/../src/redirect"}) {
        const std::string candidate = folder + relative + "/" + name;
        if (FileExists(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

void LspUseUninstallerForm() {
    gForm = &kUninstallerForm;
}

std::string GetLspDllPath() {
    return Guarded("GetLspDllPath",
                   [] { return redirect::LspLibraryFolder() + "/" + gForm->libraryName; });
}

std::string GetBackupLspDllPath() {
    return Guarded("GetBackupLspDllPath", [] {
        return platform::ProgramFolder() + "/" + gForm->libraryName + ".bak";
    });
}

bool LspDllReachable() {
    return Guarded("LspDllReachable", [] {
        std::lock_guard lock(gHandleMutex);
        if (gHandle) return true;
        if (auto loaded = Load()) {
            Log("loaded lsp dll " + *loaded, 10, false);
            return true;
        }
        Log("Could not load lsp dll trying for backup", 5, true);
        const std::string path = GetLspDllPath();
        const std::string backup = GetBackupLspDllPath();
        if (FileExists(path)) Log("dll exists. What the hell? Path:" + path, 10, true);
        if (!FileExists(backup)) {
            Log("Could not load lsp dll. Backup is missing", 10, true);
        } else if (!ReplaceWithCopy(backup, path)) {
            Log("Could not load lsp dll. Backup is there but couldnt copy it to sysdir.", 10, true);
        } else {
            Log("Could not load lsp dll but replaced it with backup", 10, false);
            if (auto loaded = Load())
                Log("loaded lsp dll after replace from backup " + *loaded, 10, false);
            else
                Log("Could not load lsp dll after replacing with backup", 10, true);
        }
        if (gHandle) return true;
        LspVornEmergencyUnInstall();
        return false;
    });
}

int LspGetDllVersion() {
    return Guarded("LspGetDllVersion", [] {
        Log("LspGetDllVersion", 5, false);
        try {
            if (!LspDllReachable()) return -1;
            auto version = reinterpret_cast<std::int32_t (*)()>(Export("Version"));
            return version ? static_cast<int>(version()) : 1;
        } catch (const std::exception& error) {
            Log(std::string("LspGetDllVersion excepted with") + error.what(), 10, true);
            return -1;
        }
    });
}

std::uint8_t* LspGetRedirectAddressPtr() {
    return Guarded("LspGetRedirectAddressPtr", []() -> std::uint8_t* {
        Log("LspGetRedirectAddressPtr", 5, false);
        try {
            if (!LspDllReachable()) return nullptr;
            auto get = reinterpret_cast<void* (*)()>(Export("GetRedirect_addr"));
            if (!get) {
                LogMissingExport("GetRedirect_addr");
                return nullptr;
            }
            return static_cast<std::uint8_t*>(get());
        } catch (const std::exception& error) {
            Log(std::string("LspGetRedirectAddressPtr excepted with") + error.what(), 10, true);
            return nullptr;
        }
    });
}

std::uint32_t* LspGetIgnorePidPtr() {
    return Guarded("LspGetIgnorePidPtr", []() -> std::uint32_t* {
        Log("LspGetIgnorePidPtr", 5, false);
        try {
            if (!LspDllReachable()) return nullptr;
            auto get = reinterpret_cast<std::uint32_t* (*)()>(Export("GetIgnore_Pid"));
            if (!get) {
                LogMissingExport("GetIgnore_Pid");
                return nullptr;
            }
            return get();
        } catch (const std::exception& error) {
            Log(std::string("LspGetIgnorePidPtr excepted with") + error.what(), 10, true);
            return nullptr;
        }
    });
}

bool LspVornInstalled() {
    return Guarded("LspVornInstalled", [] {
        if (!LspDllReachable()) return false;
        auto installed = reinterpret_cast<unsigned char (*)()>(Export("VornInstalled"));
        if (!installed) {
            LogMissingExport("VornInstalled");
            return false;
        }
        const unsigned char answer = installed();
        Log("LspVornInstalled returned " + std::to_string(answer), 5, false);
        return answer != 0;
    });
}

int LspVornInstall() {
    return Guarded("LspVornInstall", [] {
        if (!LspDllReachable()) {
            const std::string path = GetLspDllPath();
            if (FileExists(path)) {
                Log("LspVornInstall found dll in system dir:" + path + " but couldnt load it.", 10,
                    true);
                LspVornEmergencyUnInstall();
                return 0;
            }
            Log("LspVornInstall couldnt find dll in system dir:" + path, 10, true);
            const std::string backup = GetBackupLspDllPath();
            std::string failure;
            if (!FileExists(backup))
                failure = "LspVornInstall couldnt find backup LSP dll:" + backup;
            else if (!ReplaceWithCopy(backup, path))
                failure = "Backup dll exists but failed to copy";
            else if (!Load())
                failure = "LspVornInstall successfully restored dll from backup but still not loadable";
            if (!failure.empty()) {
                Log(failure, 10, true);
                LspVornEmergencyUnInstall();
                return 0;
            }
            Log("LspVornInstall successfully restored dll from backup. Now loadable", 10, false);
        }
        if (LspVornInstalled()) return -1;
        auto install = reinterpret_cast<std::int32_t (*)()>(Export("InstallVorn"));
        if (!install) {
            LogMissingExport("InstallVorn");
            return 0;
        }
        const int result = install();
        Log("LspVornInstall returned " + std::to_string(result), 5, false);
        return result;
    });
}

int LspVornUnInstall() {
    return Guarded("LspVornUnInstall", [] {
        Log("LspVornUnInstall", 1, false);
        if (!LspDllReachable()) {
            Log(EmergencyText("LspVornUnInstall"), 10, true);
            LspVornEmergencyUnInstall();
            return 0;
        }
        auto uninstall = reinterpret_cast<std::int32_t (*)(std::int32_t)>(Export("UninstallVorn"));
        if (!uninstall) {
            LogMissingExport("UninstallVorn");
            return 0;
        }
        const int result = uninstall(1);
        Log("LspVornUnInstall returned " + std::to_string(result), 5, false);
        return result;
    });
}

int ConfirmCurrentVersion() {
    return Guarded("ConfirmCurrentVersion", [] {
        Log("ConfirmCurrentVersion", 1, false);
        if (!LspDllReachable()) {
            Log(EmergencyText("ConfirmCurrentVersion"), 10, true);
            LspVornEmergencyUnInstall();
            return 0;
        }
        auto confirm = reinterpret_cast<std::int32_t (*)()>(Export("ConfirmCurrentVersion"));
        if (!confirm) {
            LogMissingExport("ConfirmCurrentVersion");
            return 0;
        }
        const int result = confirm();
        Log("ConfirmCurrentVersion returned " + std::to_string(result), 5, false);
        return result;
    });
}

bool LspVornEmergencyUnInstall() {
    return Guarded("LspVornEmergencyUnInstall", [] {
        Log("LspVornEmergencyUnInstall", 1, false);
        const std::string path = platform::ProgramFolder() + "/" + kRemovalProgram;
        if (!FileExists(path)) {
            Log("LspVornEmergencyUnInstall failed inst_lsp.exe is missing from:" + path, 10, true);
            return false;
        }
        // The program is named on its own, so that a folder with blanks stays one word.
        if (StartProgram(path, "\"" + path + "\" UVorn", false) == 0) {
            Log("LspVornEmergencyUnInstall found but failed to run inst_lsp.exe", 10, true);
            return false;
        }
        Log("LspVornEmergencyUnInstall successfully ran inst_lsp.exe", 10, false);
        return true;
    });
}

bool ConfirmLSPIntercept() {
    return Guarded("ConfirmLSPIntercept", [] {
        if (LspGetDllVersion() <= 2) {
            Log("ConfirmLSPIntercept called with version of LSP that doesnt support testing", 5,
                true);
            return false;
        }
        // Only this process's own window has a queue that can be looked into here.
        platform::BusEndpoint* window = platform::BusEndpoint::FindLocal(kMainWindowClass);
        if (!window || !window->IsRegistered()) {
            Log("ConfirmLSPIntercept could not find TMainVornForm", 10, true);
            return false;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Log("ConfirmLSPIntercept failed to create socket", 10, true);
            return false;
        }
        Log("ConfirmLSPIntercept creating connection to nil", 1, false);
        // 0.0.0.0:110 is the destination the library takes as this check: an address to
        // connect to, not one listened on.
        sockaddr_in nowhere{};
        nowhere.sin_family = AF_INET;
        nowhere.sin_port = htons(110);
        nowhere.sin_addr.s_addr = htonl(INADDR_ANY);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere);
        ::close(fd);
        Log("ConfirmLSPIntercept destroied connection to nil", 1, false);
        for (int check = 0; check < kConfirmChecks; ++check) {
            Log("ConfirmLSPIntercept checking for WM_LSP_CONFIRM_INTERCEPT", 1, false);
            if (window->PeekMessage(kWmLspConfirmIntercept, kWmLspConfirmIntercept, true)) {
                Log("ConfirmLSPIntercept succeeded", 10, false);
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        Log("ConfirmLSPIntercept failed", 10, false);
        return false;
    });
}

bool LspHookActiveInThisProcess() {
    if (!LspDllReachable()) return false;
    void* ours = Export("connect");
    return ours != nullptr && ::dlsym(RTLD_DEFAULT, "connect") == ours;
}

bool LspInstallShippedFiles() {
    struct Placement {
        std::string name;
        std::string target;
    };
    const std::string library = gForm->libraryName;
    const std::string home = platform::ProgramFolder();
    const Placement placements[] = {
        {library, GetLspDllPath()},
        {library, GetBackupLspDllPath()},
        {kRemovalProgram, home + "/" + kRemovalProgram},
        {kLauncher, home + "/" + kLauncher},
    };
    bool complete = true;
    for (const auto& placement : placements) {
        const auto shipped = FindShipped(placement.name);
        if (!shipped) {
            Log("LspInstallShippedFiles found no shipped " + placement.name, 10, true);
            complete = false;
            continue;
        }
        if (SameContent(*shipped, placement.target)) continue;
        if (ReplaceWithCopy(*shipped, placement.target)) {
            Log("LspInstallShippedFiles placed " + placement.target, 5, false);
        } else {
            Log("LspInstallShippedFiles could not place " + placement.target, 10, true);
            complete = false;
        }
    }
    return complete;
}

void LspModuleStart() {
    try {
        if (gForm == &kProgramForm) ConfirmCurrentVersion();
        LspTablesModuleStart();
        LspDllReachable();
    } catch (const std::exception& error) {
        Log("initialization", std::string("Exception detected in LSP initialization code:") + error.what(),
            10, true);
    }
}

void LspModuleEnd() {
    try {
        Log("Finalization", "begin LSP", 1, false);
        LspTablesModuleEnd();
        {
            std::lock_guard lock(gHandleMutex);
            if (gHandle && ::dlclose(gHandle) != 0)
                Log("LspVornInstalled failed to release dll", 5, true);
            gHandle = nullptr;
        }
        Log("Finalization", "end LSP", 1, false);
    } catch (const std::exception& error) {
        Log("finalization", std::string("Exception detected in LSP finalization code:") + error.what(),
            10, true);
    }
}

}  // namespace gatemoor
