// gatemoor-artwork: draws the program's icon at the sizes the desktop asks for and the
// banner of the main window (which the report service also serves as "Vorn.jpg"), and
// writes them into resources/artwork/. The build compiles in the files as they are; run
// this again only after changing the drawing:
//
//   cmake --build BUILD --target gatemoor-artwork && BUILD/tools/artwork/gatemoor-artwork
//   resources/artwork
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

const QColor kNavy(0x16, 0x32, 0x5c);
const QColor kBlue(0x2f, 0x6d, 0xb5);
const QColor kSky(0x4a, 0x90, 0xd9);

// The shield with a letter on it, in a 256-unit square.
void DrawIcon(QPainter& p, const QRectF& box) {
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 256.0, box.height() / 256.0);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath shield;
    shield.moveTo(128, 10);
    shield.cubicTo(170, 34, 206, 40, 234, 40);
    shield.lineTo(234, 118);
    shield.cubicTo(234, 184, 190, 226, 128, 248);
    shield.cubicTo(66, 226, 22, 184, 22, 118);
    shield.lineTo(22, 40);
    shield.cubicTo(50, 40, 86, 34, 128, 10);
    shield.closeSubpath();
    QLinearGradient fill(0, 10, 0, 248);
    fill.setColorAt(0, kSky);
    fill.setColorAt(0.55, kBlue);
    fill.setColorAt(1, kNavy);
    p.setPen(QPen(kNavy, 10));
    p.setBrush(fill);
    p.drawPath(shield);

    // The envelope: bold enough to stay readable at 16 pixels.
    const QRectF envelope(58, 84, 140, 96);
    p.setPen(QPen(kNavy, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawRoundedRect(envelope, 8, 8);
    QPainterPath flap;
    flap.moveTo(envelope.left() + 6, envelope.top() + 6);
    flap.lineTo(envelope.center().x(), envelope.top() + 58);
    flap.lineTo(envelope.right() - 6, envelope.top() + 6);
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);

    // The gate's bars across the envelope's foot.
    p.setPen(QPen(QColor(0x2e, 0x9e, 0x4f), 12, Qt::SolidLine, Qt::RoundCap));
    for (int x = 84; x <= 172; x += 44)
        p.drawLine(QPointF(x, 192), QPointF(x, 218));
    p.drawLine(QPointF(72, 198), QPointF(184, 198));
    p.restore();
}

bool WriteIcon(const QString& folder, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    DrawIcon(p, QRectF(0, 0, size, size));
    p.end();
    return image.save(folder + QStringLiteral("/gatemoor-%1.png").arg(size));
}

bool WriteBanner(const QString& folder) {
    const int width = 519;
    const int height = 64;
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient fill(0, 0, width, 0);
    fill.setColorAt(0, kNavy);
    fill.setColorAt(0.6, kBlue);
    fill.setColorAt(1, kSky);
    p.fillRect(image.rect(), fill);
    DrawIcon(p, QRectF(10, 6, 52, 52));

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(21);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QPointF(74, 31), QStringLiteral("Vornsmithy's E-mail Gatemoor"));
    QFont subtitle(QStringLiteral("DejaVu Sans"));
    subtitle.setPixelSize(12);
    p.setFont(subtitle);
    p.setPen(QColor(0xdc, 0xea, 0xf8));
    p.drawText(QPointF(75, 51),
               QStringLiteral("Every message is screened before your mail program sees it"));
    p.end();
    return image.save(folder + QStringLiteral("/Vorn.jpg"), "JPG", 92);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: gatemoor-artwork FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool ok = WriteBanner(folder);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        ok = WriteIcon(folder, size) && ok;
    if (!ok) std::fprintf(stderr, "gatemoor-artwork: could not write every file\n");
    return ok ? 0 : 1;
}
