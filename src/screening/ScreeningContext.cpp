#include "screening/ScreeningContext.h"

#include <algorithm>
#include <cstring>


namespace gatemoor {
namespace {

bool Is(const SettingDef& def, const SettingDef& other) {
    return std::strcmp(def.section, other.section) == 0 && std::strcmp(def.name, other.name) == 0;
}

// "Attachment Blocking": 0 removes every attachment, 1 the suspicious and dangerous
// ones, 2 the dangerous ones, 3 none. "Web Content" 0 and "Pictures" 0 are the strictest.
constexpr int kBlockDangerousAttachments = 2;

}  // namespace

void TScreeningContext::AddDangerReason(std::string_view reason, int points) {
    if (points != 0) (void)record.AddDangerReason(reason, points);
}

int TScreeningContext::TotalDangerPoints() const {
    long long total = 0;
    for (const TDangerReason& reason : record.DangerReasons())
        total += reason.points;
    return static_cast<int>(std::clamp<long long>(total, 0, 100));
}

int TScreeningContext::Setting(const SettingDef& def) const {
    const int stored = ReadSetting(def);
    if (!safeForm) return stored;
    if (Is(def, settings::kAttachmentBlocking)) return std::min(stored, kBlockDangerousAttachments);
    if (Is(def, settings::kWebContent) || Is(def, settings::kPictures)) return 0;
    return stored;
}

}  // namespace gatemoor
