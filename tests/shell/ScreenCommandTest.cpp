// The command line of `gatemoor --screen`: what it accepts, what it refuses, and that a
// bad file, an output that cannot be written or a file the screening cannot keep neither
// stops the others nor passes for success.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "foundation/SettingsCatalogue.h"
#include "platform/ProgramFolder.h"
#include "screening/SecurityReport.h"
#include "screening/ReceivedMessage.h"
#include "shell/ScreenCommand.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;

const std::string kClean = "From: a@example.org\r\nSubject: hi\r\n\r\nhello\n";
// Changed by the screening: the date check removes the header and adds a notice.
const std::string kDangerous =
    "From: a@example.org\r\nSubject: date\r\nDate: " + std::string(70, 'd') + "\r\n\r\nbody\r\n";

const std::string kLongDateReason =
    "Date tag too long MS security hole (see " + std::string(kDateBulletinAddress) + ")";

struct TRun {
    int exit = -1;
    std::string out;
    std::string status;
    std::string errors;
};

TRun RunCommand(const TScreenCommand& command, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream status;
    std::ostringstream errors;
    TRun run;
    run.exit = RunScreenCommand(command, in, out, status, errors);
    run.out = out.str();
    run.status = status.str();
    run.errors = errors.str();
    return run;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

TEST(ScreenCommand, Arguments) {
    struct Case {
        std::vector<std::string> args;
        bool accepted;
        const char* error;  // part of the message when refused
    };
    const Case cases[] = {
        {{"a.eml"}, true, ""},
        {{"a.eml", "b.eml", "--out", "dir"}, true, ""},
        {{"a.eml", "b.eml", "--out=dir"}, true, ""},
        {{"a.eml", "b.eml", "--in-place"}, true, ""},
        {{"-"}, true, ""},
        {{"--out", "dir", "--", "--odd.eml", "-x.eml"}, true, ""},
        {{"a.eml", "--set", "Security Settings/Pictures=0"}, true, ""},
        {{"a.eml", "--set=Security Settings/Pictures=3"}, true, ""},
        {{"a.eml", "--set", "Transcript/TransUDPPacketSize=-40000"}, true, ""},
        {{"a.eml", "--report-port", "8080"}, true, ""},
        {{"a.eml", "--report-port=8080"}, true, ""},
        {{"a.eml", "--report-port", "0"}, false, "port number from 1 to 65535"},
        {{}, false, "at least one"},
        {{"a.eml", "b.eml"}, false, "--out"},
        {{"a.eml", "--out"}, false, "needs a value"},
        {{"a.eml", "--out="}, false, "needs a folder"},
        {{"-", "-", "--out", "dir"}, false, "only once"},
        {{"-", "--in-place"}, false, "in place"},
        {{"a.eml", "--set", "Pictures=0"}, false, "Section/Name=value"},
        {{"a.eml", "--set", "Security Settings/Pictures=zero"}, false, "whole number"},
        {{"a.eml", "--set", "Security Settings/Pictures="}, false, "whole number"},
        {{"a.eml", "--set", "Security Settings/Pictures=99"}, false,
         "Security Settings/Pictures must be 0 to 3, not 99"},
        {{"a.eml", "--set", "Security Settings/Pictures=-5"}, false, "must be 0 to 3, not -5"},
        {{"a.eml", "--set", "Security Settings/Block Scripts=2"}, false, "must be 0 or 1, not 2"},
        {{"a.eml", "--set", "Security Settings/Del Logs=0"}, false, "must be 1 to 9999"},
        {{"a.eml", "--set", "Securty Settings/Pictures=0"}, false,
         "no settings section \"Securty Settings\" (sections: \"Security Settings\", \"Archives\", \"Transcript\", \"Limits\")"},
        {{"a.eml", "--set", "Security Settings/Picture=0"}, false,
         "section \"Security Settings\" has no setting \"Picture\""},
        {{"a.eml", "--frobnicate"}, false, "unknown option --frobnicate"},
        {{"a.eml", "-x"}, false, "unknown option -x"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) joined += "[" + arg + "]";
        SCOPED_TRACE(joined);
        TScreenCommand command;
        std::string error;
        const bool accepted = ParseScreenCommand(c.args, command, error);
        EXPECT_EQ(accepted, c.accepted) << error;
        if (!c.accepted) {
            EXPECT_TRUE(Contains(error, c.error)) << error;
            EXPECT_FALSE(Contains(error, "\n")) << "one line";
        }
    }
    TScreenCommand command;
    std::string error;
    ASSERT_TRUE(ParseScreenCommand({"--out=o", "--", "--set", "-", "--set=security settings/web content=3"},
                                   command, error))
        << error;
    EXPECT_EQ(command.files, (std::vector<std::string>{"--set", "-", "--set=security settings/web content=3"}));
    EXPECT_EQ(command.outFolder, "o");
    ASSERT_TRUE(ParseScreenCommand({"a.eml", "--set", "security settings/web content=3"}, command, error));
    ASSERT_EQ(command.overrides.size(), 1u);
    // Named as the catalogue names it.
    EXPECT_EQ(command.overrides[0].section, "Security Settings");
    EXPECT_EQ(command.overrides[0].name, "Web Content");
    EXPECT_EQ(command.overrides[0].value, 3);
}

TEST(ScreenCommand, InputsThatCannotBeReadFailWhileTheOthersRun) {
    const test::TempFolder folder;
    test::WriteFile(folder.File("clean.eml"), kClean);
    test::WriteFile(folder.File("big.eml"), std::string(101, 'x'));
    fs::create_directories(folder.File("a folder"));
    struct Case {
        std::string file;
        std::string why;
    };
    std::vector<Case> cases = {
        {folder.File("missing.eml"), "No such file or directory"},
        {folder.File("a folder"), "is a folder"},
        {"/dev/zero", "is a device, not a message file"},
        {folder.File("big.eml"), "larger than the 100 bytes a message may have"},
    };
    if (::geteuid() != 0) {  // the superuser reads everything
        test::WriteFile(folder.File("secret.eml"), kClean);
        ::chmod(folder.File("secret.eml").c_str(), 0);
        cases.push_back({folder.File("secret.eml"), "Permission denied"});
    }
    TScreenCommand command;
    command.maxMessageBytes = 100;
    for (const Case& c : cases) command.files.push_back(c.file);
    command.files.push_back(folder.File("clean.eml"));
    command.files.push_back(kStandardInputArgument);
    command.outFolder = folder.File("out");
    const TRun run = RunCommand(command, std::string(101, 'y'));
    EXPECT_EQ(run.exit, kExitFailure);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(Contains(run.errors, "gatemoor: cannot read " + c.file + ": " + c.why + "\n")) << run.errors;
    }
    EXPECT_TRUE(Contains(run.errors, "cannot read standard input: larger than the 100 bytes")) << run.errors;
    EXPECT_EQ(run.status, folder.File("clean.eml") + ": unchanged, danger level 0%\n");
    // Unchanged: the very bytes, bare LF included.
    EXPECT_EQ(test::ReadFile(folder.File("out/clean.eml")), kClean);
}

// One message's bytes are read where the one before it was: each goes out as its own,
// whether the one before was longer, could not be read or came from standard input.
TEST(ScreenCommand, EachMessageIsItsOwnBytesWhateverCameBefore) {
    const test::TempFolder folder;
    const std::string longer = kClean + std::string(5000, 'z') + "\n";
    const std::string input = "From: b@example.org\r\nSubject: in\r\n\r\nx\n";
    test::WriteFile(folder.File("long.eml"), longer);
    test::WriteFile(folder.File("short.eml"), kClean);
    test::WriteFile(folder.File("empty.eml"), "");
    TScreenCommand command;
    command.files = {folder.File("long.eml"), folder.File("short.eml"), folder.File("missing.eml"),
                     folder.File("empty.eml"), kStandardInputArgument, folder.File("again.eml")};
    test::WriteFile(folder.File("again.eml"), kClean);
    command.outFolder = folder.File("out");
    const TRun run = RunCommand(command, input);
    EXPECT_TRUE(Contains(run.errors, "cannot read " + folder.File("missing.eml"))) << run.errors;
    EXPECT_EQ(test::ReadFile(folder.File("out/long.eml")), longer);
    EXPECT_EQ(test::ReadFile(folder.File("out/short.eml")), kClean);
    EXPECT_EQ(test::ReadFile(folder.File("out/empty.eml")), "");
    EXPECT_EQ(test::ReadFile(folder.File("out") + "/" + kStandardInputOutputName), input);
    EXPECT_EQ(test::ReadFile(folder.File("out/again.eml")), kClean);
}

TEST(ScreenCommand, StandardInputIsAMessageToo) {
    const test::TempFolder folder;
    TScreenCommand toOutput;
    toOutput.files = {kStandardInputArgument};
    TRun run = RunCommand(toOutput, kClean);
    EXPECT_EQ(run.exit, kExitSuccess);
    EXPECT_EQ(run.out, kClean);
    EXPECT_EQ(run.status, "standard input: unchanged, danger level 0%\n");

    TScreenCommand toFolder;
    toFolder.files = {kStandardInputArgument};
    toFolder.outFolder = folder.File("out");
    run = RunCommand(toFolder, kDangerous);
    EXPECT_EQ(run.exit, kExitSuccess) << run.errors;
    EXPECT_TRUE(Contains(run.status, "standard input: changed, danger level 90%")) << run.status;
    EXPECT_TRUE(Contains(test::ReadFile(folder.File("out") + "/" + kStandardInputOutputName),
                         "modified by Gatemoor"));
}

// Without a report the line itself says what the danger level is made of; with one, the
// report does.
TEST(ScreenCommand, ALevelWithoutAReportNamesItsReasons) {
    const test::TempFolder folder;
    const std::string program =
        "From: a@example.org\r\nSubject: tool\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nHello\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=\"setup.exe\"\r\n"
        "Content-Disposition: attachment; filename=\"setup.exe\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n--b--\r\n";
    test::WriteFile(folder.File("tool.eml"), program);
    TScreenCommand command;
    command.files = {folder.File("tool.eml")};
    command.outFolder = folder.File("out");
    command.overrides.push_back({"Security Settings", "Attachment Blocking", 3});  // none
    TRun run = RunCommand(command);
    EXPECT_EQ(run.exit, kExitSuccess) << run.errors;
    EXPECT_EQ(run.status, folder.File("tool.eml") + ": unchanged, danger level 50% (Attachment: 50)\n");

    command.overrides.clear();  // removed: a report explains it
    run = RunCommand(command);
    EXPECT_TRUE(Contains(run.status, folder.File("tool.eml") + ": changed, danger level 50%, report "))
        << run.status;
}

// An output that is an input would destroy it before, or instead of, screening it.
TEST(ScreenCommand, OutputThatIsAnInputIsRefused) {
    const test::TempFolder folder;
    fs::create_directories(folder.File("in"));
    fs::create_directories(folder.File("other"));
    test::WriteFile(folder.File("in/a.eml"), kDangerous);
    test::WriteFile(folder.File("other/a.eml"), kClean);
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string error;
    };
    const Case cases[] = {
        {"--out names the input's folder", {folder.File("in/a.eml")},
         "the output " + folder.File("in/a.eml") + " is the input " + folder.File("in/a.eml") +
             " itself; add --in-place"},
        {"another input's output would overwrite it", {folder.File("other/a.eml"), folder.File("in/a.eml")},
         "the output " + folder.File("in/a.eml") + " for " + folder.File("other/a.eml") +
             " would overwrite the input " + folder.File("in/a.eml")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScreenCommand command;
        command.files = c.files;
        command.outFolder = folder.File("in");
        const TRun run = RunCommand(command);
        EXPECT_EQ(run.exit, kExitUsage);
        EXPECT_TRUE(Contains(run.errors, c.error)) << run.errors;
        EXPECT_EQ(run.status, "") << "nothing is screened";
        EXPECT_EQ(test::ReadFile(folder.File("in/a.eml")), kDangerous);
    }
}

// Two inputs whose outputs are one file: the first is written, the second skipped, also
// when the names differ but a link in the output folder joins them.
TEST(ScreenCommand, TwoInputsForOneOutputFileWriteItOnce) {
    const test::TempFolder folder;
    for (const char* name : {"x/a.eml", "y/a.eml", "y/b.eml"}) {
        fs::create_directories(fs::path(folder.File(name)).parent_path());
        test::WriteFile(folder.File(name), kClean + name);
    }
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool linkBToA;  // out/b.eml is a link to out/a.eml
        bool outThroughLink;  // --out names a link to the output folder
    };
    const Case cases[] = {
        {"the same name", {folder.File("x/a.eml"), folder.File("y/a.eml")}, false, false},
        {"a link to an earlier output", {folder.File("x/a.eml"), folder.File("y/b.eml")}, true, false},
        {"the same name, the folder through a link", {folder.File("x/a.eml"), folder.File("y/a.eml")},
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder out;
        if (c.linkBToA) fs::create_symlink("a.eml", out.File("b.eml"));
        TScreenCommand command;
        command.files = c.files;
        command.outFolder = out.Path();
        if (c.outThroughLink) {
            fs::create_symlink(out.Path(), folder.File("out-link"));
            command.outFolder = folder.File("out-link");
        }
        const TRun run = RunCommand(command);
        EXPECT_EQ(run.exit, kExitFailure);
        EXPECT_EQ(run.errors, "gatemoor: " + c.files[1] +
                                  " goes to the same output as an earlier file; skipped\n");
        EXPECT_EQ(test::ReadFile(out.File("a.eml")), kClean + "x/a.eml");
        if (c.outThroughLink) fs::remove(folder.File("out-link"));
    }
}

TEST(ScreenCommand, InPlaceReplacesAChangedFileOnlyOnceItsBackupIsKept) {
    const test::TempFolder folder;
    test::WriteFile(folder.File("changed.eml"), kDangerous);
    test::WriteFile(folder.File("clean.eml"), kClean);
    ::chmod(folder.File("changed.eml").c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(folder.File("clean.eml").c_str(), &before), 0);

    for (const bool withOut : {false, true}) {
        SCOPED_TRACE(withOut ? "--in-place --out into the inputs' folder" : "--in-place");
        test::WriteFile(folder.File("changed.eml"), kDangerous);
        TScreenCommand command;
        command.files = {folder.File("changed.eml"), folder.File("clean.eml")};
        command.inPlace = true;
        if (withOut) command.outFolder = folder.Path();
        const TRun run = RunCommand(command);
        EXPECT_EQ(run.exit, kExitSuccess) << run.errors;
        const std::string screened = test::ReadFile(folder.File("changed.eml"));
        EXPECT_TRUE(Contains(screened, "modified by Gatemoor"));
        const std::size_t at = run.status.find(", backup ");
        ASSERT_NE(at, std::string::npos) << run.status;
        const std::string backup = run.status.substr(at + 9, run.status.find('\n', at) - at - 9);
        EXPECT_EQ(test::ReadFile(backup), kDangerous) << "the original, kept";
        struct stat info {};
        ASSERT_EQ(::stat(folder.File("changed.eml").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        // The unchanged file is not even rewritten.
        ASSERT_EQ(::stat(folder.File("clean.eml").c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, before.st_ino);
        EXPECT_EQ(test::ReadFile(folder.File("clean.eml")), kClean);
    }

    // No backup can be kept: the original stays.
    test::WriteFile(folder.File("changed.eml"), kDangerous);
    const test::TempFolder broken;
    test::WriteFile(broken.File("Users"), "");
    const std::string home = platform::ProgramFolder();
    platform::OverrideProgramFolder(broken.Path());
    TScreenCommand command;
    command.files = {folder.File("changed.eml")};
    command.inPlace = true;
    const TRun run = RunCommand(command);
    platform::OverrideProgramFolder(home);
    EXPECT_EQ(run.exit, kExitFailure);
    EXPECT_EQ(test::ReadFile(folder.File("changed.eml")), kDangerous);
    EXPECT_TRUE(Contains(run.status, ", no backup, no report, not delivered\n")) << run.status;
    EXPECT_TRUE(Contains(run.errors, folder.File("changed.eml") +
                                         ": the message stays on the server: the screening "
                                         "changes it and no backup of it could be kept"))
        << run.errors;
}

// A file above the size the screening holds in memory is read straight into lines when
// every line ends in CR LF, and as bytes otherwise: either way one that goes out unchanged
// is the file byte for byte, and a changed one keeps the file as its backup.
TEST(ScreenCommand, ALargeFileGoesOutAsItCameHoweverItsLinesEnd) {
    const std::string header = "From: a@example.org\r\nSubject: large\r\n\r\n";
    const auto large = [](std::string text, const std::string& lineBreak) {
        while (text.size() <= kMaxHeldMessageBytes) text += std::string(76, 'a' + text.size() % 26) + lineBreak;
        return text;
    };
    // A CR LF split between two reads of 64 KiB: a first line that ends right at the first.
    const std::string split = header + std::string(65535 - header.size(), 'x') + "\r\n";
    std::string loneCr = large(header, "\r\n");
    loneCr[loneCr.size() - 40] = '\r';
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"CR LF", large(header, "\r\n")},
        {"CR LF across two reads", large(split, "\r\n")},
        {"LF", large("From: a@example.org\nSubject: large\n\n", "\n")},
        {"a lone CR near the end", loneCr},
        {"no line break at the end", large(header, "\r\n") + "last"},
    };
    const test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(folder.File("large.eml"), c.text);
        TScreenCommand command;
        command.files = {folder.File("large.eml")};
        command.outFolder = folder.File("out");
        const TRun run = RunCommand(command);
        EXPECT_EQ(run.exit, kExitSuccess) << run.errors;
        EXPECT_TRUE(test::ReadFile(folder.File("out/large.eml")) == c.text);
    }
    const std::string dangerous = large(kDangerous, "\r\n");
    test::WriteFile(folder.File("large.eml"), dangerous);
    TScreenCommand command;
    command.files = {folder.File("large.eml")};
    const TRun run = RunCommand(command);
    EXPECT_EQ(run.exit, kExitSuccess) << run.errors;
    EXPECT_TRUE(Contains(run.out, "modified by Gatemoor"));
    EXPECT_TRUE(run.out.ends_with(dangerous.substr(dangerous.size() - 78)));
    const std::size_t at = run.status.find(", backup ");
    ASSERT_NE(at, std::string::npos) << run.status;
    EXPECT_TRUE(test::ReadFile(run.status.substr(at + 9, run.status.find('\n', at) - at - 9)) == dangerous);
}

// A stream that takes nothing, as standard output on a full disk.
class TFullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(ScreenCommand, StatusLineComesWhateverHappensToTheOutput) {
    const test::TempFolder folder;
    test::WriteFile(folder.File("a.eml"), kDangerous);
    test::WriteFile(folder.File("b.eml"), kClean);
    // The output file's name is taken by a folder: it cannot be written.
    fs::create_directories(folder.File("out/a.eml"));
    TScreenCommand command;
    command.files = {folder.File("a.eml"), folder.File("b.eml")};
    command.outFolder = folder.File("out");
    TRun run = RunCommand(command);
    EXPECT_EQ(run.exit, kExitFailure);
    EXPECT_TRUE(Contains(run.status, folder.File("a.eml") + ": changed, danger level 90%, report ")) << run.status;
    EXPECT_TRUE(Contains(run.status, ", not delivered\n" + folder.File("b.eml") + ": unchanged")) << run.status;
    EXPECT_TRUE(Contains(run.errors, "gatemoor: " + folder.File("a.eml") + ": cannot write " +
                                         folder.File("out/a.eml") + ": Is a directory"))
        << run.errors;
    EXPECT_EQ(test::ReadFile(folder.File("out/b.eml")), kClean);
    for (const auto& entry : fs::directory_iterator(folder.File("out")))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no temporary file left";

    // Standard output that takes nothing: the status line still comes, and the run fails.
    TFullBuffer full;
    std::ostream out(&full);
    std::istringstream in;
    std::ostringstream status;
    std::ostringstream errors;
    TScreenCommand toOutput;
    toOutput.files = {folder.File("b.eml")};
    EXPECT_EQ(RunScreenCommand(toOutput, in, out, status, errors), kExitFailure);
    EXPECT_EQ(status.str(), folder.File("b.eml") + ": unchanged, danger level 0%, not delivered\n");
    EXPECT_TRUE(Contains(errors.str(), "cannot write to standard output")) << errors.str();
}

// A screening that stops with an exception (a large message's backup that cannot be read
// back, a picture file that cannot be written) withholds that message alone: no output
// for it, a status line and an error that say so, the files after it still screened, and
// a run that fails.
TEST(ScreenCommand, AScreeningThatStopsWithholdsOnlyItsMessage) {
    const test::TempFolder folder;
    for (const char* name : {"a.eml", "b.eml", "c.eml"}) test::WriteFile(folder.File(name), kClean);
    TScreenCommand command;
    command.files = {folder.File("a.eml"), folder.File("b.eml"), folder.File("c.eml")};
    command.outFolder = folder.File("out");
    command.statusLineByLine = false;
    int screened = 0;
    const TScreenFunction stopsOnTheSecond = [&screened](std::string_view bytes, std::vector<std::string>& lines,
                                                         TFileExtensionList& extensions,
                                                         TLinePieces* screenedLines) {
        if (++screened == 2) throw std::runtime_error("the received message could not be read back");
        return ProcessIncomingBytes(bytes, lines, extensions, screenedLines);
    };
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream status;
    std::ostringstream errors;
    EXPECT_EQ(RunScreenCommand(command, in, out, status, errors, stopsOnTheSecond), kExitFailure);
    EXPECT_EQ(status.str(), folder.File("a.eml") + ": unchanged, danger level 0%\n" + folder.File("b.eml") +
                                ": not screened, not delivered\n" + folder.File("c.eml") +
                                ": unchanged, danger level 0%\n");
    EXPECT_EQ(errors.str(), "gatemoor: " + folder.File("b.eml") +
                                ": the screening stopped: the received message could not be read back\n");
    EXPECT_TRUE(fs::exists(folder.File("out/a.eml")));
    EXPECT_FALSE(fs::exists(folder.File("out/b.eml")));
    EXPECT_EQ(test::ReadFile(folder.File("out/c.eml")), kClean);
}

// With nowhere to keep its files, a message the screening would change is not delivered
// (without its backup, what the screening takes out would be lost): no output file, the
// input stays as it is; the status line and the errors say what is missing and why, and
// the run fails.
TEST(ScreenCommand, FilesTheScreeningCannotKeepAreNamed) {
    const test::TempFolder folder;
    const test::TempFolder broken;
    test::WriteFile(broken.File("Users"), "");
    test::WriteFile(broken.File("EmailInfo"), "");
    test::WriteFile(folder.File("a.eml"), kDangerous);
    const std::string home = platform::ProgramFolder();
    platform::OverrideProgramFolder(broken.Path());
    TScreenCommand command;
    command.files = {folder.File("a.eml")};
    command.outFolder = folder.File("out");
    const TRun run = RunCommand(command);
    platform::OverrideProgramFolder(home);
    EXPECT_EQ(run.exit, kExitFailure);
    EXPECT_EQ(run.status, folder.File("a.eml") + ": changed, danger level 90% (" + kLongDateReason +
                              ": 90), no backup, no report, not delivered\n");
    for (const char* what : {"could not write the backup: ", "could not write the report: ",
                             "the message stays on the server: the screening changes it and no "
                             "backup of it could be kept"}) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(Contains(run.errors, "gatemoor: " + folder.File("a.eml") + ": " + what))
            << run.errors;
    }
    EXPECT_FALSE(fs::exists(folder.File("out/a.eml")));
    EXPECT_EQ(test::ReadFile(folder.File("a.eml")), kDangerous);
}

TEST(ScreenCommand, HelpListsEverySetting) {
    const std::string help = SettingsHelpText();
    std::string documented;
    try {
        documented = test::ReadFile(test::TestSourceFolder() + "/../docs/settings.md");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    for (const SettingDef& def : settings::All()) {
        SCOPED_TRACE(def.name);
        const std::string name = std::string(def.section) + "/" + def.name;
        EXPECT_TRUE(Contains(help, "  " + name + ": ")) << help;
        EXPECT_TRUE(Contains(help, "[" + std::to_string(def.defaultValue) + "]\n      " + def.meaning + "\n"));
        EXPECT_TRUE(Contains(documented, "| " + std::string(def.section) + " | " + def.name + " |")) << name;
        const std::vector<std::string> captions = settings::ChoiceCaptions(def);
        for (std::size_t i = 0; i < captions.size(); ++i) {
            std::string caption = captions[i];
            std::erase(caption, '&');
            EXPECT_TRUE(Contains(help, "        " + std::to_string(i) + " " + caption + "\n")) << caption;
        }
    }
    EXPECT_TRUE(Contains(help, "Security Settings/Pictures: 0 to 3 [2]"));
    EXPECT_TRUE(Contains(help, "Security Settings/Block Scripts: 0 or 1 [1]"));
}

// The program itself: exit statuses and one-line errors as a shell sees them.
TEST(ScreenProgram, ExitStatusAndErrorsAsAShellSeesThem) {
    const test::TempFolder folder;
    test::WriteFile(folder.File("a.eml"), kClean);
    test::WriteFile(folder.File("-odd.eml"), kClean);
    const std::string program = Quoted(GATEMOOR_PROGRAM);
    const std::string errors = folder.File("errors.txt");
    struct Case {
        const char* name;
        std::string arguments;  // after the program, shell syntax
        int exit;
        std::string error;      // the whole of standard error; "*" any
    };
    const std::string a = Quoted(folder.File("a.eml"));
    const Case cases[] = {
        {"a message to a full disk", "--screen " + a + " > /dev/full", 1,
         folder.File("a.eml") + ": unchanged, danger level 0%, not delivered\ngatemoor: " + folder.File("a.eml") +
             ": cannot write to standard output: No space left on device\n"},
        {"status lines to a full disk", "--screen " + a + " --out " + Quoted(folder.File("out")) + " > /dev/full", 1,
         "gatemoor: cannot write the status lines: No space left on device\n"},
        {"help to a full disk", "--help > /dev/full", 1,
         "gatemoor: cannot write to standard output: No space left on device\n"},
        {"a setting out of range", "--screen " + a + " --set 'Security Settings/Pictures=99' > /dev/null", 2,
         "gatemoor: --set Security Settings/Pictures must be 0 to 3, not 99 (gatemoor --help lists the options)\n"},
        {"an unknown option", "--screen " + a + " --frobnicate > /dev/null", 2,
         "gatemoor: unknown option --frobnicate (gatemoor --help lists the options)\n"},
        {"standard input and a file after --", "--screen - --out " + Quoted(folder.File("out2")) + " -- " +
                                                   Quoted(folder.File("-odd.eml")) + " < " + a + " > /dev/null",
         0, ""},
        {"help", "--help > /dev/null", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = "GATEMOOR_HOME=" + Quoted(folder.File("home")) + " " + program + " " +
                                    c.arguments + " 2> " + Quoted(errors);
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        EXPECT_EQ(test::ReadFile(errors), c.error);
    }
    EXPECT_EQ(test::ReadFile(folder.File("out2/-odd.eml")), kClean);
    EXPECT_EQ(test::ReadFile(folder.File("out2") + "/" + kStandardInputOutputName), kClean);
}

}  // namespace
}  // namespace gatemoor
