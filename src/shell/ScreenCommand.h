// `gatemoor --screen`: the screening pipeline run on message files from the command line,
// with the stored settings and optional overrides for this run only.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "screening/ProcessIncoming.h"

namespace gatemoor {

// A message file larger than this is refused rather than screened: the screening holds
// a message in memory several times over, and a device or an endless pipe among the
// inputs must end with an error, not exhaust the machine.
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{1} << 30;  // 1 GiB

// The file name that stands for standard input, and the name its message gets in --out.
inline constexpr const char* kStandardInputArgument = "-";
inline constexpr const char* kStandardInputOutputName = "stdin.eml";

// Exit statuses: every message screened and delivered; a message that could not be read,
// delivered, backed up or reported; a command line that cannot run.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct TScreenCommand {
    std::vector<std::string> files;  // kStandardInputArgument reads standard input
    std::string outFolder;           // empty: standard output (one file), or in place
    // Allows writing a message over its own file (without --out: every message goes
    // over its file). An original is only replaced when its backup was kept.
    bool inPlace = false;
    // "Section/Name=value" overrides, checked against the settings catalogue and named
    // as it names them.
    struct Override {
        std::string section;
        std::string name;
        int value = 0;
    };
    std::vector<Override> overrides;
    std::uint64_t maxMessageBytes = kMaxMessageBytes;
    // The report service port that the links of notices and reports name; 0: the
    // program's own (6173).
    int reportPort = 0;
    // Each status line written out as it is made (for a terminal); otherwise the lines
    // are buffered and a failed write is found at the latest when the run ends.
    bool statusLineByLine = true;
};

// What screens one message, as its bytes or as its lines: ProcessIncomingBytes, or a
// stand-in in tests.
using TScreenFunction = std::function<TScreeningOutcome(std::string_view, std::vector<std::string>&,
                                                        TFileExtensionList&, TLinePieces*)>;

// Reads the arguments after "--screen": files, "-" for standard input, "--out DIR" or
// "--out=DIR", "--set S/N=V" or "--set=S/N=V", "--report-port PORT" or
// "--report-port=PORT", "--in-place", and "--" after which every
// argument is a file. False with a one-line `error` for a bad command line: an unknown
// option, a missing value, an unknown setting or a value outside its range.
bool ParseScreenCommand(const std::vector<std::string>& args, TScreenCommand& command,
                        std::string& error);

// Screens every file; writes what the mail program would receive to the out folder
// (replacing a file whole, never leaving half of one), over the file itself with
// --in-place, or to `out`; one status line per message to `status`, whatever became of
// its delivery; errors to `errors`. Standard input is read from `in`. Before anything
// is screened, an output that is the same file as an input is refused unless it is that
// input and in-place writing was asked for. Returns kExitSuccess, kExitFailure (any
// message not read, not delivered, or without a backup, report or record it should
// have) or kExitUsage (an output would overwrite an input).
// A message whose screening throws is neither written nor delivered; the others are
// still screened, and the run ends with kExitFailure.
int RunScreenCommand(const TScreenCommand& command, std::istream& in, std::ostream& out,
                     std::ostream& status, std::ostream& errors,
                     const TScreenFunction& screen = ProcessIncomingBytes);

// The usage text of `gatemoor --help`, and the list of every setting that --set takes:
// section, name, values with their meaning, and default.
[[nodiscard]] std::string UsageText();
[[nodiscard]] std::string SettingsHelpText();

}  // namespace gatemoor
