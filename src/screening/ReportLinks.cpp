#include "screening/ReportLinks.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>

#include "mail/EmailMsg.h"
#include "mail/HeaderDisplay.h"
#include "mail/LinkToken.h"
#include "mail/VornUrl.h"
#include "screening/ScreeningContext.h"
#include "util/VornUtilFiles.h"
#include "util/VornUtilFolders.h"

namespace gatemoor {

namespace {

// A report is named after this many characters of the subject.
constexpr std::size_t kReportNameSubjectLength = 25;

}  // namespace

std::string ReportFileName(TScreeningContext& ctx) {
    TEmailMsg& message = *ctx.message;
    TEmailInfo& info = ctx.record;
    // The folder is made sure of when the name is drawn; after that the path is enough.
    if (!info.ReportFile().empty()) return ReportsFolderPath() + "/" + info.ReportFile();
    const std::string folder = ReportsFolder(message.UserId());
    // The subject as the reader sees it, so the name keeps its letters in any script.
    std::string subject;
    (void)message.Header().GetField("Subject", subject, true);
    std::u32string shown = HeaderTextForDisplay(subject);
    shown.resize(std::min<std::size_t>(shown.size(), kReportNameSubjectLength));
    std::string path;
    (void)GetUniquePath(folder, "Full_Report " + Utf8Of(shown), ".htm", path);
    info.SetReportFile(std::filesystem::path(path).filename().string());
    return path;
}

std::string GetReportUrl(TScreeningContext& ctx) {
    (void)ReportFileName(ctx);
    TVornUrl url;
    url.SetCommand("GetReport");
    url.SetValue("UserId", ctx.message->UserId());
    url.SetValue("File", ctx.record.ReportFile());
    return SignedLinkText(std::move(url));
}

std::string GetBackupUrl(const TScreeningContext& ctx, std::string_view fileExtension) {
    const std::string& backupFile = ctx.record.BackupFile();
    if (backupFile.empty()) return {};
    TVornUrl url;
    url.SetCommand("GetBackup");
    url.SetValue("UserId", ctx.message->UserId());
    url.SetValue("File", backupFile);
    url.SetValue("FileExt", fileExtension);
    return SignedLinkText(std::move(url));
}

}  // namespace gatemoor
