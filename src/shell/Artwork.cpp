#include "shell/Artwork.h"

#include <QFile>

namespace gatemoor {
namespace {

const QString kBannerResource = QStringLiteral(":/gatemoor/artwork/Vorn.jpg");

}  // namespace

QPixmap BannerPicture() {
    QPixmap banner;
    banner.loadFromData(BannerJpeg(), "JPG");
    return banner;
}

QByteArray BannerJpeg() {
    QFile file(kBannerResource);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/gatemoor/artwork/gatemoor-%1.png").arg(size),
                     QSize(size, size));
    return icon;
}

}  // namespace gatemoor
