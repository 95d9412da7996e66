// Starting programs under the preload: Launch (restart after a process ends) and
// gatemoor-run (one program covered at once).
#include <gtest/gtest.h>

#include "RedirectTestSupport.h"
#include "redirect/PreloadCommand.h"

namespace gatemoor::test {
namespace {

// A process that is not this program's child, so that its end is collected at once.
pid_t StartDetachedSleeper(const char* seconds) {
    const auto run = RunProgram({"/bin/sh", "-c", std::string("sleep ") + seconds + " >/dev/null 2>&1 & echo $!"}, kRunLimitMs);
    return OutputLines(run.output).empty() ? 0 : static_cast<pid_t>(std::stoi(OutputLines(run.output)[0]));
}

TEST(Launch, WaitsForTheProcessThenStartsTheProgramUnderThePreload) {
    const pid_t sleeper = StartDetachedSleeper("1");
    ASSERT_GT(sleeper, 0);
    const std::string pid = std::to_string(sleeper);
    const auto run = RunProgram({GATEMOOR_LAUNCH, "-", "PID=" + pid, std::string("Exe=") + GATEMOOR_LSP_PROBE,
                                 "CmdLine=report " + pid + " \"two words\" last"},
                                kRunLimitMs, {}, {"LD_PRELOAD="});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "preloaded=yes waited=gone arg=two words arg=last\n");
}

TEST(Launch, RefusesArgumentsItCannotRead) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-", "PID=12x", "Exe=/bin/true", "CmdLine="},
        {"-", "PID=1"},
        {"-", "Exe=/bin/true"},
        {"-", "PID=1", "Exe=/bin/true", "Other=1"},
    };
    for (auto args : bad) {
        args.insert(args.begin(), GATEMOOR_LAUNCH);
        EXPECT_EQ(RunProgram(args, kRunLimitMs).exitCode, 2);
    }
    EXPECT_EQ(RunProgram({GATEMOOR_LAUNCH, "-", "PID=0", "Exe=/no/such/program", "CmdLine="}, kRunLimitMs).exitCode, 127);
}

TEST(GatemoorRun, StartsOneProgramCovered) {
    const auto run = RunProgram({GATEMOOR_RUN, GATEMOOR_LSP_PROBE, "report"}, kRunLimitMs, {}, {"LD_PRELOAD="});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "preloaded=yes\n");
    EXPECT_EQ(RunProgram({GATEMOOR_RUN}, kRunLimitMs).exitCode, 2);
    EXPECT_EQ(RunProgram({GATEMOOR_RUN, "/no/such/program"}, kRunLimitMs).exitCode, 127);
}

TEST(GatemoorRun, PreloadPutsTheLibraryFirstAndKeepsTheOthers) {
    struct Case {
        const char* existing;
        const char* expected;
    };
    const Case cases[] = {
        {"", "/l/libVornLspV6.so"},
        {"/a.so", "/l/libVornLspV6.so:/a.so"},
        {"/a.so /b.so:/c.so", "/l/libVornLspV6.so:/a.so:/b.so:/c.so"},
        {"/old/libVornLspV6.so /a.so", "/l/libVornLspV6.so:/a.so"},
        {"  /a.so  ", "/l/libVornLspV6.so:/a.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        EXPECT_EQ(redirect::PreloadWith("/l/libVornLspV6.so", c.existing), c.expected);
    }
}

}  // namespace
}  // namespace gatemoor::test
