#include "shell/ScreenCommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "foundation/SettingsCatalogue.h"
#include "mail/EmailDecoders.h"
#include "mail/VornUrl.h"
#include "platform/ProgramFolder.h"
#include "platform/SettingsStore.h"
#include "platform/SystemServices.h"
#include "screening/EmailInfo.h"
#include "screening/FileExtensions.h"
#include "screening/FolderPruning.h"
#include "screening/ProcessIncoming.h"
#include "screening/ReceivedMessage.h"
#include "util/VornUtil.h"
#include "util/VornUtilFolders.h"

namespace gatemoor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string SizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kMiB * 1024 && bytes % (kMiB * 1024) == 0) return std::to_string(bytes / (kMiB * 1024)) + " GiB";
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string RangeText(const SettingDef& def) {
    if (def.type == SettingType::Boolean) return "0 or 1";
    if (def.minimum == INT32_MIN && def.maximum == INT32_MAX) return "any whole number";
    return std::to_string(def.minimum) + " to " + std::to_string(def.maximum);
}

// The section names of the catalogue, in order, each once.
std::vector<std::string> SectionNames() {
    std::vector<std::string> names;
    for (const SettingDef& def : settings::All())
        if (std::find(names.begin(), names.end(), def.section) == names.end()) names.emplace_back(def.section);
    return names;
}

bool ParseOverride(const std::string& text, TScreenCommand::Override& item, std::string& error) {
    const std::size_t slash = text.find('/');
    const std::size_t equals = text.find('=', slash == std::string::npos ? 0 : slash);
    if (slash == std::string::npos || equals == std::string::npos || slash == 0 ||
        equals == slash + 1) {
        error = "--set needs \"Section/Name=value\", not " + Quoted(text);
        return false;
    }
    const std::string section = text.substr(0, slash);
    const std::string name = text.substr(slash + 1, equals - slash - 1);
    const std::string value = text.substr(equals + 1);
    const SettingDef* def = settings::Find(section, name);
    if (def == nullptr) {
        const std::vector<std::string> sections = SectionNames();
        const bool knownSection = std::any_of(sections.begin(), sections.end(), [&](const std::string& known) {
            return AsciiLower(known) == AsciiLower(section);
        });
        if (!knownSection) {
            std::string list;
            for (const std::string& known : sections) list += (list.empty() ? "" : ", ") + Quoted(known);
            error = "--set: there is no settings section " + Quoted(section) + " (sections: " + list + ")";
        } else {
            error = "--set: section " + Quoted(section) + " has no setting " + Quoted(name);
        }
        return false;
    }
    item.section = def->section;
    item.name = def->name;
    const std::string label = std::string(def->section) + "/" + def->name;
    const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), item.value);
    if (problem != std::errc() || end != value.data() + value.size() || value.empty()) {
        error = "--set " + label + " needs a whole number, not " + Quoted(value);
        return false;
    }
    if (!settings::InRange(*def, item.value)) {
        error = "--set " + label + " must be " + RangeText(*def) + ", not " + value;
        return false;
    }
    return true;
}

// A path's last name, and a name put in a folder, as std::filesystem::path gives them
// here (a path that ends with '/' has no last name), without a path object a message.
std::string_view LastNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string PathIn(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Why a file cannot be read, from the error number of the attempt.
std::string ReadError(int error) {
    if (error == EISDIR) return "is a folder";
    return std::strerror(error);
}

struct TFileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend auto operator<=>(const TFileId&, const TFileId&) = default;
};

// The first `size` bytes of `fd` as lines, when each of them ends with CR LF and no other
// CR or LF stands in them: then they are what SplitLines makes of those bytes, and what
// they give back written with CR LF after each. False otherwise (and on a read error),
// with `lines` empty. Read a block at a time, so the bytes are never held beside them.
bool ReadCrLfLines(int fd, std::size_t size, std::vector<std::string>& lines) {
    char buffer[kReadChunk];
    std::string carry;  // the start of a line that a later block ends
    std::size_t done = 0;
    const auto fail = [&lines] {
        std::vector<std::string>().swap(lines);
        return false;
    };
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer, std::min(sizeof buffer, size - done), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail();
        std::string_view block(buffer, static_cast<std::size_t>(got));
        if (done == 0) lines.reserve(size / std::max<std::size_t>(1, block.size() / (std::count(block.begin(), block.end(), '\n') + 1)) + 64);
        done += block.size();
        if (!carry.empty() && carry.back() == '\r' && block.front() == '\n') {
            carry.pop_back();
            lines.push_back(std::move(carry));
            carry.clear();
            block.remove_prefix(1);
        }
        for (std::size_t at = block.find_first_of("\r\n"); !block.empty(); at = block.find_first_of("\r\n")) {
            if (at == std::string_view::npos || (at + 1 == block.size() && block[at] == '\r')) {
                carry.append(block);  // a CR at the end of the block waits for its LF
                break;
            }
            if (block[at] != '\r' || block[at + 1] != '\n') return fail();
            if (carry.find_first_of("\r\n") != std::string::npos) return fail();
            carry.append(block.substr(0, at));
            lines.push_back(std::move(carry));
            carry.clear();
            block.remove_prefix(at + 2);
        }
    }
    // A text that does not end with CR LF keeps what follows its last line break.
    if (!carry.empty()) return fail();
    return true;
}

// One read, again when a signal interrupts it; -1 with `why` set when it fails.
ssize_t ReadOnce(int fd, char* into, std::size_t size, std::string& why) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0) return got;
        if (errno != EINTR) {
            why = ReadError(errno);
            return -1;
        }
    }
}

// Reads a whole message file into the first `length` bytes of `room`, refusing folders,
// devices and files over `limit` bytes; `id` is the file that was read. False with `why`
// set when it cannot. A regular file above kMaxHeldMessageBytes whose lines
// ReadCrLfLines can take goes into `lines` instead, when given, with `length` 0. The
// room is kept from one message to the next: a string made anew for every message would
// cost a large allocation each time, and growing it clears every byte before the read
// writes it.
bool ReadMessageFile(const std::string& path, std::uint64_t limit, std::string& room,
                     std::size_t& length, TFileId& id, std::string& why,
                     std::vector<std::string>* lines = nullptr) {
    length = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = ReadError(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        why = ReadError(errno);
    } else if (S_ISDIR(info.st_mode)) {
        why = "is a folder";
        ok = false;
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISSOCK(info.st_mode)) {
        why = "is a device, not a message file";
        ok = false;
    } else if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) {
        why = "larger than the " + SizeText(limit) + " a message may have";
        ok = false;
    }
    if (ok) id = {info.st_dev, info.st_ino};
    if (ok && lines != nullptr && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) > kMaxHeldMessageBytes &&
        ReadCrLfLines(fd, static_cast<std::size_t>(info.st_size), *lines)) {
        ::close(fd);
        return true;
    }
    // A file that announces its size is read straight into a string of that size: the
    // size it had when opened is what is screened (a file that shrank meanwhile ends
    // where it ends).
    if (ok && S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto size = static_cast<std::size_t>(info.st_size);
        if (room.size() < size) room.resize(size);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ReadOnce(fd, room.data() + done, size - done, why);
            ok = got >= 0;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        ::close(fd);
        if (ok) length = done;
        return ok;
    }
    // Otherwise (a pipe, or a file announcing no size as /proc's do) read to its end
    // through a buffer and appended: growing the string by a chunk to read into would
    // clear the whole chunk first, for every block.
    std::string& bytes = room;
    bytes.clear();
    char buffer[kReadChunk];
    while (ok) {
        // A pipe may deliver more than it announced: the limit is checked as it comes.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit + 1 - bytes.size()));
        const ssize_t got = ReadOnce(fd, buffer, room, why);
        ok = got >= 0;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > limit) {
            why = "larger than the " + SizeText(limit) + " a message may have";
            ok = false;
        }
    }
    ::close(fd);
    if (ok) length = bytes.size();
    return ok;
}

bool ReadStandardInput(std::istream& in, std::uint64_t limit, std::string& bytes, std::string& why) {
    char buffer[kReadChunk];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) {
            why = "larger than the " + SizeText(limit) + " a message may have";
            bytes.clear();
            return false;
        }
    }
    if (in.bad()) {
        why = "read error";
        bytes.clear();
        return false;
    }
    return true;
}

// What the mail program receives: the bytes as they came, or the lines of a screened
// message (each followed by CR LF) as the screening handed them out in pieces, joined a
// block at a time: a large message is never held as one text beside its lines.
class TDelivery {
public:
    explicit TDelivery(std::string_view bytes) : bytes_(bytes) {}
    explicit TDelivery(const TLinePieces& pieces) : pieces_(&pieces) {}

    // Hands `take` the text in order, in blocks; stops at the first it refuses (false).
    template <typename Take>
    bool ForEachBlock(Take&& take) const {
        if (pieces_ == nullptr) return bytes_.empty() || take(bytes_);
        constexpr std::size_t kBlock = 256 * 1024;
        std::string block;
        const bool whole = pieces_->ForEachLine([&](std::string_view line) {
            if (block.size() + line.size() + 2 > kBlock && !block.empty()) {
                if (!take(std::string_view(block))) return false;
                block.clear();
            }
            block += line;
            block += "\r\n";
            return true;
        });
        return whole && (block.empty() || take(std::string_view(block)));
    }
    // The text is exactly `bytes`.
    [[nodiscard]] bool Equals(std::string_view bytes) const {
        std::size_t at = 0;
        const bool same = ForEachBlock([&](std::string_view block) {
            if (bytes.substr(at, block.size()) != block) return false;
            at += block.size();
            return true;
        });
        return same && at == bytes.size();
    }

private:
    std::string_view bytes_;
    const TLinePieces* pieces_ = nullptr;
};

bool WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Writes `bytes` to a new file beside `target` and renames it over `target`, so the
// target is replaced whole or not at all. A file replaced (`existing`, null when there is
// none) keeps its permissions. False with `why` set when it could not.
bool ReplaceFile(const std::string& target, const TDelivery& delivery, const struct stat* existing,
                 std::string& why) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string_view name = LastNameOf(target);
    static int serial = 0;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/." + std::string(name) + ".gatemoor-" +
                    std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(++serial) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    bool ok = delivery.ForEachBlock([fd](std::string_view block) { return WriteAll(fd, block); });
    if (ok && existing && S_ISREG(existing->st_mode)) ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        why = std::strerror(error != 0 ? error : EIO);
    }
    return ok;
}


std::string StatusLine(const std::string& file, const TScreeningOutcome& outcome) {
    std::string line = file + ": ";
    if (outcome.withheld) {
        line += "withheld (part of a message/partial)";
        if (!outcome.joinedPath.empty()) line += ", joined message " + outcome.joinedPath;
    } else {
        line += outcome.changed ? "changed" : "unchanged";
    }
    if (!outcome.withheld) line += ", danger level " + std::to_string(outcome.dangerLevel) + "%";
    // The report explains the level; without one, the line names what it is made of.
    if (!outcome.withheld && outcome.reportPath.empty() && !outcome.reasons.empty()) {
        line += " (";
        for (std::size_t i = 0; i < outcome.reasons.size(); ++i) {
            if (i > 0) line += ", ";
            line += outcome.reasons[i].text + ": " + std::to_string(outcome.reasons[i].points);
        }
        line += ")";
    }
    if (!outcome.reportPath.empty()) line += ", report " + outcome.reportPath;
    if (!outcome.backupPath.empty()) line += ", backup " + outcome.backupPath;
    for (const TScreeningFailure& failure : outcome.failures) {
        if (failure.item == "message") continue;  // ", not delivered" says it
        if (failure.item == "screening")
            line += ", screening stopped";
        else
            line += ", no " + std::string(failure.item == "record" ? "information record" : failure.item);
    }
    return line;
}

// An output file as last looked at: whether it exists, and its stat when it does.
struct TTargetState {
    bool exists = false;
    struct stat info {};
};

// A status stream that has failed is told once, and marks the run `failed`.
void NoteStatusFailure(const std::ostream& status, bool& failed, std::ostream& errors) {
    if (status || failed) return;
    failed = true;
    errors << "gatemoor: cannot write the status lines: "
           << (errno != 0 ? std::strerror(errno) : "write error") << "\n";
}

// One status line; flushed at once where someone watches it come (a terminal), else
// left to the stream's buffer, one write for many lines.
void WriteStatusLine(std::ostream& status, const std::string& line, bool flush, bool& failed,
                     std::ostream& errors) {
    status << line + "\n";  // one write where the stream writes each insertion at once
    if (flush) status.flush();
    NoteStatusFailure(status, failed, errors);
}

std::optional<TFileId> IdOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return TFileId{info.st_dev, info.st_ino};
}

// Where the message of `file` goes: empty for the output stream.
std::string TargetOf(const TScreenCommand& command, const std::string& file) {
    const bool standardInput = file == kStandardInputArgument;
    if (!command.outFolder.empty())
        return PathIn(command.outFolder, standardInput ? std::string_view(kStandardInputOutputName) : LastNameOf(file));
    if (command.inPlace && !standardInput) {
        // Through a link to the file it names: that is the file to screen.
        std::error_code error;
        const fs::path real = fs::canonical(file, error);
        return error ? file : real.string();
    }
    return {};
}

// The names the output folder held when the run began, read once: an output whose name
// was not among them needs no look of its own, and most outputs are new files. Names are
// compared without regard to ASCII case, and a folder with any other name in it (or one
// that cannot be read) is not taken at its word, so a folder that ignores case never
// hides a file from the looks it stands for.
class TOutputFolderNames {
public:
    TOutputFolderNames() = default;
    explicit TOutputFolderNames(const std::string& folder) {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) {
            known_ = errno == ENOENT;  // no folder yet: nothing in it
            return;
        }
        known_ = true;
        errno = 0;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (!IsAscii(name)) known_ = false;
            names_.insert(AsciiLower(name));
        }
        if (errno != 0) known_ = false;
        ::closedir(listing);
        if (!known_) names_.clear();
    }
    // False only when the folder surely did not hold `name`.
    [[nodiscard]] bool MayHold(std::string_view name) const {
        return !known_ || !IsAscii(name) || names_.contains(AsciiLower(name));
    }

private:
    static bool IsAscii(std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }

    bool known_ = false;
    std::unordered_set<std::string> names_;
};

// What tells two outputs apart: the file a target names, through links. The output
// folder is resolved once (`resolvedFolder`, empty: not known); a target in it that is no
// link is that folder and its name, which spares resolving the whole path anew for every
// message.
// What the look at a plain target learnt is kept in `known`: the target's state (no file,
// or its stat), so that writing it needs no second look.
std::string OutputKey(const std::string& target, const std::string& resolvedFolder,
                      const TOutputFolderNames& names, std::optional<TTargetState>& known) {
    const std::string_view name = LastNameOf(target);
    known.reset();
    struct stat info {};
    bool plain = !resolvedFolder.empty() && !name.empty() && name != "." && name != "..";
    if (plain && !names.MayHold(name)) {
        known = TTargetState{false, {}};  // an earlier output of the same name shares the key
    } else if (plain) {
        if (::lstat(target.c_str(), &info) != 0) {
            plain = errno == ENOENT;
            if (plain) known = TTargetState{false, {}};
        } else {
            plain = !S_ISLNK(info.st_mode);
            if (plain) known = TTargetState{true, info};
        }
    }
    if (plain) return PathIn(resolvedFolder, name);
    std::error_code error;
    const fs::path key = fs::weakly_canonical(target, error);
    return error ? target : key.string();
}

// An output that is the same file as an input would destroy that input, the input of a
// later message before it is even read. Only a file written over itself with in-place
// writing asked for may be.
bool CheckOutputsSpareInputs(const TScreenCommand& command, const TOutputFolderNames& names,
                             std::ostream& errors) {
    std::map<TFileId, std::string> inputs;
    for (const std::string& file : command.files) {
        if (file == kStandardInputArgument) continue;
        if (const auto id = IdOf(file)) inputs.emplace(*id, file);
    }
    for (const std::string& file : command.files) {
        const std::string target = TargetOf(command, file);
        if (target.empty()) continue;
        // A name the output folder did not hold is no file, and so no input.
        if (!command.outFolder.empty() && !names.MayHold(LastNameOf(target))) continue;
        const auto id = IdOf(target);
        if (!id) continue;
        const auto found = inputs.find(*id);
        if (found == inputs.end()) continue;
        const auto own = file == kStandardInputArgument ? std::nullopt : IdOf(file);
        if (own && *own == *id) {
            if (command.inPlace) continue;
            errors << "gatemoor: the output " << target << " is the input " << file
                   << " itself; add --in-place to screen files in place (each original is kept as its backup)\n";
        } else {
            errors << "gatemoor: the output " << target << " for " << file << " would overwrite the input "
                   << found->second << "\n";
        }
        return false;
    }
    return true;
}

}  // namespace

bool ParseScreenCommand(const std::vector<std::string>& args, TScreenCommand& command,
                        std::string& error) {
    bool filesOnly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (filesOnly || arg == kStandardInputArgument || !arg.starts_with("-")) {
            command.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            filesOnly = true;
            continue;
        }
        if (arg == "--in-place") {
            command.inPlace = true;
            continue;
        }
        std::string option = arg;
        std::string value;
        bool hasValue = false;
        if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
            option = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        if (option != "--out" && option != "--set" && option != "--report-port") {
            error = "unknown option " + arg;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error = option + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (option == "--out") {
            if (value.empty()) {
                error = "--out needs a folder";
                return false;
            }
            command.outFolder = value;
        } else if (option == "--report-port") {
            int port = 0;
            const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (failure != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
                error = "--report-port needs a port number from 1 to 65535";
                return false;
            }
            command.reportPort = port;
        } else {
            TScreenCommand::Override item;
            if (!ParseOverride(value, item, error)) return false;
            command.overrides.push_back(item);
        }
    }
    if (command.files.empty()) {
        error = "--screen needs at least one message file";
        return false;
    }
    if (std::count(command.files.begin(), command.files.end(), kStandardInputArgument) > 1) {
        error = "standard input (-) can be read only once";
        return false;
    }
    if (command.outFolder.empty()) {
        if (!command.inPlace && command.files.size() > 1) {
            error = "several files need --out DIR (or --in-place)";
            return false;
        }
        if (command.inPlace &&
            std::find(command.files.begin(), command.files.end(), kStandardInputArgument) != command.files.end()) {
            error = "standard input (-) cannot be screened in place; use --out DIR";
            return false;
        }
    }
    return true;
}

int RunScreenCommand(const TScreenCommand& command, std::istream& in, std::ostream& out,
                     std::ostream& status, std::ostream& errors, const TScreenFunction& screen) {
    const bool flushEachLine = command.statusLineByLine;
    const TOutputFolderNames outFolderNames =
        command.outFolder.empty() ? TOutputFolderNames() : TOutputFolderNames(command.outFolder);
    if (!CheckOutputsSpareInputs(command, outFolderNames, errors)) return kExitUsage;
    if (!command.outFolder.empty()) {
        std::error_code error;
        fs::create_directories(command.outFolder, error);
        if (!fs::is_directory(command.outFolder, error)) {
            errors << "gatemoor: cannot create the folder " << command.outFolder
                   << (error ? ": " + error.message() : std::string()) << "\n";
            return kExitFailure;
        }
    }
    // What this run writes below the program folder is the user's alone, and so is what
    // an earlier one left there.
    (void)platform::NarrowToOwner(platform::ProgramFolder());
    // Links lead to this user's own report service unless the command line names one.
    if (command.reportPort != 0)
        SetReportServicePort(command.reportPort);
    else if (const int kept = StoredReportServicePort(); kept != 0)
        SetReportServicePort(kept);
    for (const TScreenCommand::Override& item : command.overrides)
        platform::SetIntegerOverride(item.section, item.name, item.value);

    (void)PruneProgramFolder(ReadSetting(settings::kDelReports));
    TFileExtensionList extensions;
    LoadRiskDatabase(extensions, RiskDatabasePath("Global"));

    // One reading of the settings for the whole run, as for one message in the running
    // program: a change made meanwhile takes effect with the next run.
    const platform::SettingsSnapshotScope settingsOnce;
    int result = kExitSuccess;
    bool statusFailed = false;
    std::set<std::string> written;
    std::string resolvedOutFolder;
    if (!command.outFolder.empty()) {
        std::error_code error;
        const fs::path resolved = fs::canonical(command.outFolder, error);
        if (!error) resolvedOutFolder = resolved.string();
    }
    // The bytes of each message read, in room kept from one message to the next.
    std::string room;
    for (const std::string& file : command.files) {
        const bool standardInput = file == kStandardInputArgument;
        const std::string shown = standardInput ? "standard input" : file;
        std::vector<std::string> lines;
        std::string why;
        TFileId own;
        std::size_t length = 0;
        if (room.capacity() > kMaxHeldMessageBytes) std::string().swap(room);  // not kept for long
        bool read = false;
        if (standardInput) {
            room.clear();
            read = ReadStandardInput(in, command.maxMessageBytes, room, why);
            length = room.size();
        } else {
            read = ReadMessageFile(file, command.maxMessageBytes, room, length, own, why, &lines);
        }
        const std::string_view bytes(room.data(), length);
        if (!read) {
            errors << "gatemoor: cannot read " << shown << ": " << why << "\n";
            result = kExitFailure;
            continue;
        }
        const std::string target = TargetOf(command, file);
        std::optional<TTargetState> knownTarget;
        if (!target.empty()) {
            if (!written.insert(OutputKey(target, resolvedOutFolder, outFolderNames, knownTarget)).second) {
                errors << "gatemoor: " << shown << " goes to the same output as an earlier file; skipped\n";
                result = kExitFailure;
                continue;
            }
        }
        // A large message whose lines give its bytes back exactly is held as lines only:
        // what goes out unchanged is then written from them. Otherwise the bytes are
        // screened as they are, and go out as they came when nothing changed.
        const bool bytesHeld = lines.empty();
        TLinePieces screened;
        TScreeningOutcome outcome;
        try {
            outcome = screen(bytes, lines, extensions, &screened);
        } catch (const std::exception& error) {
            // Nothing of this message is delivered, and the others are still screened.
            WriteStatusLine(status, shown + ": not screened, not delivered", flushEachLine, statusFailed, errors);
            errors << "gatemoor: " << shown << ": the screening stopped: " << error.what() << "\n";
            result = kExitFailure;
            continue;
        }
        // What the mail program receives: the message as it came when nothing changed.
        const TDelivery delivered = outcome.changed || !bytesHeld
                                        ? TDelivery(screened)
                                        : TDelivery(outcome.withheld ? std::string_view() : std::string_view(bytes));

        std::string notDelivered;
        if (outcome.leftOnServer) {
            // Nothing goes out, and the file stays as it is: the message is not lost.
        } else if (target.empty()) {
            errno = 0;
            (void)delivered.ForEachBlock([&out](std::string_view block) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                return static_cast<bool>(out);
            });
            out.flush();
            if (!out) notDelivered = std::string("cannot write to standard output: ") +
                                     (errno != 0 ? std::strerror(errno) : "write error");
        } else {
            struct stat existing {};
            const bool exists = knownTarget ? knownTarget->exists : ::stat(target.c_str(), &existing) == 0;
            if (knownTarget && exists) existing = knownTarget->info;
            const bool overItself =
                !standardInput && exists && TFileId{existing.st_dev, existing.st_ino} == own;
            // Without the bytes, the lines that went out unchanged are the file's bytes.
            if (overItself && (bytesHeld ? delivered.Equals(bytes) : !outcome.changed)) {
                // Nothing to write: the file already holds what the mail program gets.
            } else if (overItself && outcome.backupPath.empty()) {
                notDelivered = "not written over " + file + ": no backup of the original could be kept";
            } else if (!ReplaceFile(target, delivered, exists ? &existing : nullptr, why)) {
                notDelivered = "cannot write " + target + ": " + why;
            }
        }

        std::string line = StatusLine(shown, outcome);
        if (!notDelivered.empty() || outcome.leftOnServer) line += ", not delivered";
        WriteStatusLine(status, line, flushEachLine, statusFailed, errors);
        for (const TScreeningFailure& failure : outcome.failures)
            errors << "gatemoor: " << shown << ": " << FailureText(failure) << "\n";
        if (!notDelivered.empty()) errors << "gatemoor: " << shown << ": " << notDelivered << "\n";
        if (!outcome.failures.empty() || !notDelivered.empty() || statusFailed) result = kExitFailure;
    }
    status.flush();  // what the buffer still held
    NoteStatusFailure(status, statusFailed, errors);
    if (statusFailed) result = kExitFailure;
    platform::ClearIntegerOverrides();
    return result;
}

std::string UsageText() {
    return std::string(
               "usage: gatemoor --screen [options] FILE...\n"
               "Screens each message file as a mail program would receive it. FILE - reads\n"
               "standard input; after -- every argument is a file.\n"
               "  --out DIR, --out=DIR  write each screened message to DIR under its file's\n"
               "                        name (standard input as ") +
           kStandardInputOutputName +
           "); without it, a single\n"
           "                        file's message goes to standard output\n"
           "  --in-place            write each screened message over its own file, or let\n"
           "                        --out name the inputs' folder; a changed original is\n"
           "                        replaced only once its backup is kept\n"
           "  --set S/N=V           use the value V for setting N of section S in this run\n"
           "                        only, e.g. --set \"Security Settings/Pictures=0\"\n"
           "  --report-port PORT    the port that the links of notices and reports name\n"
           "                        (default 6173, where the program's report service\n"
           "                        listens)\n"
           "One line per message tells whether it was unchanged, changed or withheld, its\n"
           "danger level, the report and backup kept for it, and anything that could not\n"
           "be written. A message over " +
           SizeText(kMaxMessageBytes) +
           " is refused. Reports, backups and records\n"
           "go below the program folder: GATEMOOR_HOME, else $XDG_DATA_HOME/Gatemoor, by\n"
           "default ~/.local/share/Gatemoor.\n"
           "Exit status: 0 every message screened and delivered; 1 a message not read, not\n"
           "delivered, or without its backup, report or record; 2 a command line that\n"
           "cannot run.\n";
}

std::string SettingsHelpText() {
    std::string text = "Settings for --set \"Section/Name=value\" (default in brackets):\n";
    for (const SettingDef& def : settings::All()) {
        text += "  " + std::string(def.section) + "/" + def.name + ": " + RangeText(def) + " [" +
                std::to_string(def.defaultValue) + "]\n      " + def.meaning + "\n";
        const std::vector<std::string> captions = settings::ChoiceCaptions(def);
        for (std::size_t i = 0; i < captions.size(); ++i) {
            std::string caption = captions[i];
            std::erase(caption, '&');  // the keyboard accelerator of the window's caption
            text += "        " + std::to_string(i) + " " + caption + "\n";
        }
    }
    return text;
}

}  // namespace gatemoor
