#include "shell/SecuritySplash.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/QtText.h"
#include "platform/Version.h"
#include "shell/Artwork.h"

namespace gatemoor {

TSecuritySplash::TSecuritySplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("SecuritySplash"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#SecuritySplash { background: white; border: 1px solid #16325c; }"));
    auto* banner = new QLabel(this);
    banner->setPixmap(BannerPicture());
    auto* title = new QLabel(QStringLiteral("Starting the e-mail security screen"), this);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    title->setFont(big);
    auto* version = new QLabel(QStringLiteral("%1 version %2")
                                   .arg(QString::fromLatin1(platform::kProductName),
                                        QString::fromLatin1(platform::kProductVersion)),
                               this);
    progress_ = new QLabel(this);
    progress_->setObjectName(QStringLiteral("Progress"));
    auto* hint = new QLabel(QStringLiteral("Click to close this window."), this);
    hint->setStyleSheet(QStringLiteral("color: #606060;"));

    auto* text = new QVBoxLayout;
    text->setContentsMargins(16, 10, 16, 12);
    text->addWidget(title);
    text->addWidget(version);
    text->addSpacing(8);
    text->addWidget(progress_);
    text->addStretch(1);
    text->addWidget(hint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(banner);
    layout->addLayout(text);
    setFixedSize(BannerPicture().width() + 2, BannerPicture().height() + 150);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TSecuritySplash::SetProgressText(const std::string& text) {
    progress_->setText(platform::ToQString(text));
}

QString TSecuritySplash::ProgressText() const {
    return progress_->text();
}

void TSecuritySplash::mousePressEvent(QMouseEvent* event) {
    closedByUser_ = true;
    close();
    QWidget::mousePressEvent(event);
}

}  // namespace gatemoor
