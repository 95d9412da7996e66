#include "screening/FolderPruning.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Log.h"
#include "screening/EmailInfo.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilProgress.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;

// The backups and reports that records written since `cutOff` name: a notice of a
// message screened (or a link followed) that recently may still lead to them.
std::set<std::string> RecentlyLinked(fs::file_time_type cutOff, bool& stopped) {
    std::set<std::string> linked;
    std::error_code error;
    for (fs::directory_iterator it(EmailInfoFolder(), error), end; !error && it != end;
         it.increment(error)) {
        if (ReportProgress()) {
            stopped = true;
            break;
        }
        const std::string name = it->path().filename().string();
        int id = 0;
        const auto [rest, problem] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (problem != std::errc() || id < 0 || std::string_view(rest) != ".dat") continue;
        std::error_code fileError;
        if (!it->is_regular_file(fileError) || it->last_write_time(fileError) <= cutOff || fileError)
            continue;
        // A record that cannot be read whole still names what it could be read to name.
        TEmailInfo record;
        (void)record.Load(id);
        if (!record.BackupFile().empty()) linked.insert(record.BackupFile());
        if (!record.ReportFile().empty()) linked.insert(record.ReportFile());
    }
    return linked;
}

// Deletes the plain files of `folder` last written before `cutOff` whose names `linked`
// does not hold.
void PruneFiles(const std::string& folder, fs::file_time_type cutOff,
                const std::set<std::string>& linked, TPruneResult& result) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (ReportProgress()) {
            result.stopped = true;
            return;
        }
        std::error_code fileError;
        // Not followed: a link may lead out of the program folder.
        const fs::file_status status = it->symlink_status(fileError);
        if (fileError || !fs::is_regular_file(status)) continue;
        const fs::file_time_type written = it->last_write_time(fileError);
        if (fileError || written > cutOff) continue;
        if (linked.contains(it->path().filename().string())) continue;
        const std::uintmax_t size = it->file_size(fileError);
        if (fs::remove(it->path(), fileError)) {
            ++result.removed;
            result.bytes += fileError ? 0 : size;
        }
    }
}

}  // namespace

TPruneResult PruneProgramFolder(int keepDays) {
    TPruneResult result;
    try {
        const auto cutOff = fs::file_time_type::clock::now() - std::chrono::days(keepDays);
        const std::set<std::string> linked = RecentlyLinked(cutOff, result.stopped);
        if (result.stopped) return result;
        PruneFiles(BackupsFolder(), cutOff, linked, result);
        if (!result.stopped) PruneFiles(ReportsFolder(), cutOff, linked, result);
        if (!result.stopped) PruneFiles(ImagesFolder(), cutOff, {}, result);
        if (!result.stopped) PruneFiles(PartialsFolder(), cutOff, {}, result);
        if (!result.stopped) result.removed += PruneEmailInfoFolder(keepDays);
    } catch (...) {
        // Housekeeping: whatever stops it leaves the rest for the next round.
    }
    return result;
}

TPruneProgramFolderThread::TPruneProgramFolderThread(int keepDays)
    : TVornThread(false), keepDays_(keepDays) {}

void TPruneProgramFolderThread::Execute() {
    result_ = PruneProgramFolder(keepDays_);
    if (result_.removed == 0) return;
    try {
        WriteLog("Housekeeping",
                 "Deleted " + std::to_string(result_.removed) + " files (" +
                     std::to_string(result_.bytes) + " bytes) older than " +
                     std::to_string(keepDays_) + " days from the program folder",
                 5, false);
    } catch (...) {
        // The log is no reason for housekeeping to fail.
    }
}

}  // namespace gatemoor
