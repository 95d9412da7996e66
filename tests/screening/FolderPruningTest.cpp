// The program folder stays bounded: what is older than the days kept goes, except what a
// recent information record still links to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "screening/EmailInfo.h"
#include "screening/FolderPruning.h"
#include "support/TestSupport.h"
#include "util/VornUtilFolders.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;

constexpr int kKeepDays = 30;

void Age(const std::string& path, bool old) {
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(path, now - std::chrono::days(old ? kKeepDays + 1 : kKeepDays - 1));
}

std::string Record(int id, const std::string& backup, const std::string& report, bool old) {
    TEmailInfo info;
    info.SetId(id);
    info.SetBackupFile(backup);
    info.SetReportFile(report);
    info.SetUIDL("uidl");
    EXPECT_TRUE(info.Save());
    Age(info.FilePath(), old);
    return info.FilePath();
}

TEST(FolderPruning, OldFilesGoUnlessARecentRecordLinksToThem) {
    for (const std::string& folder :
         {EmailInfoFolder(), BackupsFolder(), ReportsFolder(), ImagesFolder(), PartialsFolder()})
        fs::remove_all(folder);
    struct File {
        const char* name;
        std::string path;
        bool old;
        bool kept;
    };
    const std::vector<File> files = {
        {"young backup", BackupsFolder() + "/Backup(young).eml", false, true},
        {"old backup", BackupsFolder() + "/Backup(old01).eml", true, false},
        {"old backup a recent record names", BackupsFolder() + "/Backup(link1).eml", true, true},
        {"old report", ReportsFolder() + "/Full_Report_old(r0001).htm", true, false},
        {"old report a recent record names", ReportsFolder() + "/Full_Report_link(r0002).htm", true, true},
        {"young report", ReportsFolder() + "/Full_Report_young(r0003).htm", false, true},
        {"old picture", ImagesFolder() + "/logo(abcde).png", true, false},
        {"young picture", ImagesFolder() + "/logo(fghij).png", false, true},
        {"old fragment", PartialsFolder() + "/abc(0001)of(0002).eml", true, false},
        {"young fragment", PartialsFolder() + "/def(0001)of(0002).eml", false, true},
    };
    for (const File& file : files) {
        test::WriteFile(file.path, "12345");
        Age(file.path, file.old);
    }
    // An old file behind a link in a kept folder is not followed, and the link stays.
    const test::TempFolder outsideFolder;
    const std::string outside = outsideFolder.Path();
    test::WriteFile(outside + "/precious", "x");
    Age(outside + "/precious", true);
    fs::create_symlink(outside + "/precious", ImagesFolder() + "/link.png");

    const std::string recent = Record(201, "Backup(link1).eml", "Full_Report_link(r0002).htm", false);
    const std::string oldWithOldFiles = Record(202, "Backup(old01).eml", "Full_Report_old(r0001).htm", true);
    const std::string oldWithYoungBackup = Record(203, "Backup(young).eml", "", true);

    const TPruneResult result = PruneProgramFolder(kKeepDays);
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(fs::exists(file.path), file.kept);
    }
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_FALSE(fs::exists(oldWithOldFiles)) << "its files are gone, so is it";
    EXPECT_TRUE(fs::exists(oldWithYoungBackup)) << "its backup is still there";
    EXPECT_TRUE(fs::is_symlink(ImagesFolder() + "/link.png"));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_EQ(result.removed, 5);
    EXPECT_EQ(result.bytes, 20u) << "the four old files; the record's size is not counted";
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(PruneProgramFolder(kKeepDays).removed, 0);
}

}  // namespace
}  // namespace gatemoor
