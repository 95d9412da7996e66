// What a report shows as a received message's raw text when it reads the message from its
// backup: the short form (attachment bodies left out) of the backup's text read back as a
// message. Null when the text does not read as one.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mail/EmailMsg.h"
#include "screening/SecurityReport.h"

namespace gatemoor::test {

inline std::optional<std::vector<std::string>> BackupShortForm(const std::vector<std::string>& received) {
    TEmailMsg backup;
    backup.SetSaveOnDestroy(false);
    backup.SetEnsureTextBodyFlag(false);
    std::istringstream text(BackupText(received));
    if (!backup.LoadFromStream(text)) return std::nullopt;
    std::vector<std::string> lines;
    (void)backup.SaveToLines(lines, false);
    return lines;
}

}  // namespace gatemoor::test
