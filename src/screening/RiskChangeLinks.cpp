#include "screening/RiskChangeLinks.h"

#include <cstdint>
#include <random>

#include "foundation/VornReg.h"
#include "mail/VornUrl.h"
#include "screening/FileExtensions.h"
#include "util/VornUtilHtml.h"

namespace gatemoor {
namespace {

// The risk levels a user can choose, low to very high.
constexpr int kLowestRisk = 0;
constexpr int kHighestRisk = 3;

bool IsWellFormedKey(std::string_view text) {
    if (text.size() != static_cast<std::size_t>(kLinkKeyBytes) * 2) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string NewKey() {
    // std::random_device reads the kernel's random source on Linux.
    std::random_device source;
    constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < kLinkKeyBytes; ++i) {
        const auto byte = static_cast<std::uint8_t>(source() & 0xFF);
        key.push_back(kHex[byte >> 4]);
        key.push_back(kHex[byte & 0x0F]);
    }
    return key;
}

std::string StoredKey() {
    SettingRead<std::string> stored = TryReadSettingText(kReportServiceSection, kLinkKeyValue);
    return stored.found && IsWellFormedKey(stored.value) ? stored.value : std::string();
}

}  // namespace

std::string RiskChangeKey() {
    std::string key = StoredKey();
    if (!key.empty()) return key;
    WriteSettingText(kReportServiceSection, kLinkKeyValue, NewKey());
    // Another process may have made one at the same moment: the stored one counts.
    key = StoredKey();
    return key;
}

bool IsRiskChangeKey(std::string_view candidate) {
    const std::string key = StoredKey();
    if (key.empty() || candidate.size() != key.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<unsigned char>(key[i] ^ candidate[i]);
    return difference == 0;
}

std::string RiskChangeLink(std::string_view extension, int newRisk, int origRisk) {
    TVornUrl url;
    url.SetCommand("ModifyFileExt");
    url.SetValue("FileExt", extension);
    url.SetValue("NewRisk", std::to_string(newRisk));
    url.SetValue("OrigRisk", std::to_string(origRisk));
    url.SetValue(kLinkKeyParam, RiskChangeKey());
    return url.ToString();
}

std::string RiskChangeLine(const TFileExtension& record) {
    const std::string& extension = record.Extension();
    if (extension.empty() || extension.find('{') != std::string::npos) return {};
    std::string shown = extension;
    (void)EscapeHtml(shown);
    std::string line = "  Change the risk of files with extension \"." + shown + "\" (now " +
                       RiskName(record.Risk()) + ") to:";
    for (int level = kLowestRisk; level <= kHighestRisk; ++level) {
        if (level == record.Risk()) continue;
        std::string link = RiskChangeLink(extension, level, record.Risk());
        (void)EscapeHtml(link);
        line += " <a href=\"" + link + "\">" + RiskName(level) + "</a>";
    }
    return line;
}

}  // namespace gatemoor
