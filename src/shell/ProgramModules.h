// The program's modules: what starts before the main window exists and ends after the
// event loop, in a fixed order. Starts run in order; ends run in the reverse order, and
// only for the modules that were started.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace gatemoor {

struct TProgramModule {
    std::string name;
    std::function<void()> start;  // may be empty
    std::function<void()> end;    // may be empty
};

class TModuleSequence {
public:
    explicit TModuleSequence(std::vector<TProgramModule> modules);
    ~TModuleSequence();  // ends whatever is still started
    TModuleSequence(const TModuleSequence&) = delete;
    TModuleSequence& operator=(const TModuleSequence&) = delete;

    void StartAll();
    void EndAll();
    [[nodiscard]] std::size_t Started() const { return started_; }

private:
    std::vector<TProgramModule> modules_;
    std::size_t started_ = 0;
};

// The running program's modules, in their start order: posting routines; locks, thread
// registry and idle hook; the utility module (title, random seed, stack-overflow hook);
// transcript settings; the installation's part (shipped redirection files in place, the
// installation record); the redirection control; the activity log; the main window
// module (the message repository list).
[[nodiscard]] std::vector<TProgramModule> ProgramModules();

}  // namespace gatemoor
