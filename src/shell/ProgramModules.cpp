#include "shell/ProgramModules.h"

#include "foundation/Installation.h"
#include "foundation/Log.h"
#include "foundation/Transcript.h"
#include "foundation/VornThread.h"
#include "network/LSP.h"
#include "screening/MessageRepository.h"
#include "shell/VornMain.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {

TModuleSequence::TModuleSequence(std::vector<TProgramModule> modules)
    : modules_(std::move(modules)) {}

TModuleSequence::~TModuleSequence() {
    EndAll();
}

void TModuleSequence::StartAll() {
    while (started_ < modules_.size()) {
        const TProgramModule& module = modules_[started_];
        // Counted before it runs: a start that fails half-way still gets its end.
        ++started_;
        if (module.start) module.start();
    }
}

void TModuleSequence::EndAll() {
    while (started_ > 0) {
        const TProgramModule& module = modules_[--started_];
        if (module.end) module.end();
    }
}

std::vector<TProgramModule> ProgramModules() {
    return {
        {"posting routines", [] { SetMainWindowHandle(std::nullopt); },
         [] { SetMainWindowHandle(std::nullopt); }},
        {"threads", VornThreadModuleStart, VornThreadModuleEnd},
        {"utilities", VornUtilModuleStart, VornUtilModuleEnd},
        {"transcript settings", LoadTranscriptSettings, {}},
        // What an installation leaves: the library, its backup, inst_lsp and Launch where
        // the program looks for them, and the record the uninstaller reads. Each start
        // puts back what is missing or out of date.
        {"installation",
         [] {
             (void)LspInstallShippedFiles();
             (void)RecordInstallation();
         },
         {}},
        {"redirection control", LspModuleStart, LspModuleEnd},
        {"activity log", LogModuleStart, LogModuleEnd},
        {"main window", MsgReposListModuleStart, MsgReposListModuleEnd},
    };
}

}  // namespace gatemoor
