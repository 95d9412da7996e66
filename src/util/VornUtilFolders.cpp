#include "util/VornUtilFolders.h"

#include "platform/ProgramFolder.h"

namespace gatemoor {
namespace {

constexpr const char* kRiskDatabaseName = "FileExtensionsInfo.txt";

// Paths only: a folder is made sure of once, at the end of its path, since making it
// makes every folder above it and a folder that is there has them all. So the program
// folder is taken as a path here, not made sure of on its own.
std::string UserPath() {
    return platform::ProgramFolder() + "/Users/SingleUser";
}
std::string MessagesPath() {
    return UserPath() + "/Messages";
}

std::string Ensured(std::string folder) {
    // A folder that cannot be made still has its path; writing there will tell.
    platform::EnsureFolder(folder);
    return folder;
}

}  // namespace

// Single-user mode: the name is not part of the path.
std::string UserFolder(std::string_view) {
    return Ensured(UserPath());
}

std::string ReportsFolder(std::string_view) {
    return Ensured(ReportsFolderPath());
}
std::string ReportsFolderPath() {
    return UserPath() + "/Reports";
}
std::string PartialsFolder(std::string_view) {
    return Ensured(UserPath() + "/Partials");
}
std::string MessagesFolder(std::string_view) {
    return Ensured(MessagesPath());
}

std::string UnprocessedIncomingFolder(std::string_view) {
    return Ensured(MessagesPath() + "/UnProcessedIncoming");
}
std::string ProcessedIncomingFolder(std::string_view) {
    return Ensured(MessagesPath() + "/ProcessedIncoming");
}
std::string UnprocessedOutgoingFolder(std::string_view) {
    return Ensured(MessagesPath() + "/UnprocessedOutGoing");
}
std::string ProcessedOutgoingFolder(std::string_view) {
    return Ensured(MessagesPath() + "/ProcessedOutGoing");
}
std::string PurgatoryFolder(std::string_view) {
    return Ensured(MessagesPath() + "/Purgatory");
}
std::string TrashFolder(std::string_view) {
    return Ensured(MessagesPath() + "/Trash");
}
std::string BackupsFolder(std::string_view) {
    return Ensured(BackupsFolderPath());
}
std::string BackupsFolderPath() {
    return MessagesPath() + "/Backups";
}

std::string ImagesFolder() {
    return Ensured(ImagesFolderPath());
}
std::string ImagesFolderPath() {
    return platform::ProgramFolder() + "/Images";
}
std::string EmailInfoFolder() {
    return Ensured(EmailInfoFolderPath());
}
std::string EmailInfoFolderPath() {
    return platform::ProgramFolder() + "/EmailInfo";
}

std::string RiskDatabasePath(std::string_view name) {
    const std::string folder = name == "Global" ? ProgramFolder() : UserFolder(name);
    return folder + "/" + kRiskDatabaseName;
}

}  // namespace gatemoor
