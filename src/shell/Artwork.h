// The program's pictures, compiled in from resources/artwork/.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QPixmap>

namespace gatemoor {

// The banner at the top of the main window.
[[nodiscard]] QPixmap BannerPicture();
// The same banner as the JPEG file that the report service serves as "Vorn.jpg".
[[nodiscard]] QByteArray BannerJpeg();
// The program's icon at every size drawn (window, tray).
[[nodiscard]] QIcon ProgramIcon();

}  // namespace gatemoor
