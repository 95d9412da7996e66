// The main window's help: hints shown in the help pane, the window fitted to them, the
// "Hide Help" menu, and the help pages.
#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>

#include "shell/MainWindow.h"
#include "shell/VornDlg.h"

namespace gatemoor {
namespace {

constexpr const char* kHintProperty = "gatemoorHint";

// The hint of the widget or of the nearest of its parents that has one.
QByteArray HintOf(const QWidget* widget, const QWidget* top) {
    for (; widget; widget = widget->parentWidget()) {
        const QVariant hint = widget->property(kHintProperty);
        if (hint.isValid()) return hint.toByteArray();
        if (widget == top) break;
    }
    return {};
}

}  // namespace

void TMainWindow::WatchHints(QWidget* root) {
    root->installEventFilter(this);
    for (QWidget* child : root->findChildren<QWidget*>())
        child->installEventFilter(this);
}

bool TMainWindow::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && event->type() == QEvent::Enter && widget != tabs_->tabBar()) {
        pendingHintWidget_ = widget;
        hintTimer_->start(isActiveWindow() ? kHintPauseActiveMs : kHintPauseInactiveMs);
    } else if (widget == tabs_->tabBar() && event->type() == QEvent::MouseMove) {
        // Each tab's header explains its page.
        const int index =
            tabs_->tabBar()->tabAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (QWidget* page = index >= 0 ? tabs_->widget(index) : nullptr) {
            pendingHintWidget_ = page;
            hintTimer_->start(isActiveWindow() ? kHintPauseActiveMs : kHintPauseInactiveMs);
        }
    } else if (widget == detailSlider_ && event->type() == QEvent::FocusOut) {
        ApplyAndSave();
    } else if (widget == logList_ && event->type() == QEvent::KeyRelease) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) DeleteSelectedLog();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) ViewSelectedLog();
    }
    return QWidget::eventFilter(watched, event);
}

void TMainWindow::ShowHintOf(QWidget* widget) {
    const QByteArray hint = HintOf(widget, this);
    if (!hint.isEmpty()) ShowHelpText(std::string_view(hint.constData(), hint.size()));
}

void TMainWindow::ShowHelpText(std::string_view hint) {
    if (hideHelpAction_->isChecked()) return;
    const QString text = gatemoor::HelpPaneText(hint);
    if (text == helpPane_->toPlainText()) return;
    helpPane_->setPlainText(text);
    FitWindowToHelp();
}

QString TMainWindow::HelpPaneText() const {
    return helpPane_->toPlainText();
}

void TMainWindow::ClearHelpPane() {
    helpPane_->clear();
}

// Grows the window until the pane shows every line of its text; shrinks it back as far
// as the text allows, but never below the height the user chose.
void TMainWindow::FitWindowToHelp() {
    // A hidden window has not laid out its children yet.
    if (layout()) {
        layout()->activate();
        if (!isVisible()) layout()->setGeometry(rect());
    }
    const QFontMetrics metrics(helpPane_->font());
    const int margin = static_cast<int>(helpPane_->document()->documentMargin());
    const int frame = helpPane_->frameWidth();
    // The pane is the help panel less 5 pixels each side (its layout may not have run yet).
    const int paneWidth = helpPanel_->width() - 10;
    const int paneHeight = helpPanel_->height() - 10;
    const int textWidth = std::max(50, paneWidth - 2 * frame - 2 * margin - 4);
    const QString text = helpPane_->toPlainText();
    const int textHeight = text.isEmpty()
                               ? 0
                               : metrics
                                     .boundingRect(QRect(0, 0, textWidth, 1 << 20),
                                                   Qt::TextWordWrap | Qt::AlignLeft, text)
                                     .height();
    const int needed = textHeight + 2 * margin + 2 * frame + 4 - paneHeight;
    int target = needed >= 1 ? height() + needed : std::max(normalHeight_, height() + needed);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        target = std::min(
            target, screen->availableGeometry().height() - (frameGeometry().height() - height()));
    target = std::max(target, minimumHeight());
    if (target == height()) return;
    autoResizing_ = true;
    pendingAutoHeight_ = target;
    resize(width(), target);
    autoResizing_ = false;
}

void TMainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The window system may report a resize the help pane asked for only later.
    if (autoResizing_ || event->size().height() == pendingAutoHeight_) {
        pendingAutoHeight_ = -1;
        return;
    }
    normalHeight_ = event->size().height();
}

void TMainWindow::ClearPaneWhenMouseLeft() {
    if (isVisible() && !frameGeometry().contains(QCursor::pos()) &&
        !helpPane_->toPlainText().isEmpty())
        ClearHelpPane();
}

void TMainWindow::ShowHideHelpMenu(const QPoint& globalPos) {
    helpMenu_->popup(globalPos);
}

THelpTab TMainWindow::ActiveTab() const {
    switch (tabs_->currentIndex()) {
        case 0:
            return THelpTab::Attachments;
        case 1:
            return THelpTab::Pictures;
        case 2:
            return THelpTab::FormattedMail;
        case 3:
            return THelpTab::Log;
        default:
            return THelpTab::Help;
    }
}

std::string TMainWindow::OpenHelp(int request) {
    return helpViewer_.Open(request, ActiveTab());
}

void TMainWindow::InstallHelpHandler() {
    SetHelpHandler([this](int request) { return OpenHelp(request).empty(); });
    connect(this, &QObject::destroyed, [] { SetHelpHandler({}); });
}

}  // namespace gatemoor
