#include "shell/VornFace.h"

#include "foundation/Log.h"
#include "foundation/SettingsCatalogue.h"
#include "foundation/VornReg.h"
#include "shell/Artwork.h"

namespace gatemoor {

bool TVornFace::LoadSettings() {
    SetDetailLevel(ReadSetting(settings::kLogDetail));
    SetRetentionDays(ReadSetting(settings::kDelLogs));
    const auto webContent =
        TryReadSettingInteger(settings::kWebContent.section, settings::kWebContent.name);
    return !webContent.found;
}

TBinaryData TVornFace::Banner() const {
    TBinaryData banner("Vorn_jpg");
    const QByteArray jpeg = BannerJpeg();
    banner.Data().assign(jpeg.constData(), static_cast<std::size_t>(jpeg.size()));
    return banner;
}

}  // namespace gatemoor
