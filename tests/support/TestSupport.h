// Helpers every test program shares.
#pragma once

#include <string>
#include <vector>

namespace gatemoor::test {

// A fresh folder below the test program's private temporary folder, removed with it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The private temporary folder of this test program (program folder, settings, bus).
[[nodiscard]] const std::string& TestRoot();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

struct ProgramRun {
    bool finished = false;  // ended by itself within the time limit
    int exitCode = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a program (args[0], looked up on PATH) to its end, at most `timeoutMs`, feeding it
// `input`. The calling thread's Qt events keep being handled meanwhile, so servers of the
// test program stay responsive to it. A program still running at the limit is killed.
// `environment` entries "NAME=value" replace or add to this process's environment.
ProgramRun RunProgram(const std::vector<std::string>& args, int timeoutMs,
                      const std::string& input = {},
                      const std::vector<std::string>& environment = {});

// The lines of a program's output, without their line ends.
[[nodiscard]] std::vector<std::string> OutputLines(const std::string& output);

}  // namespace gatemoor::test
