// The main window's Log tab: the list of log files, the log viewer, deleting a log; and
// the file extension window behind the Attachments tab's button.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>

#include "foundation/Application.h"
#include "foundation/Log.h"
#include "foundation/MessageDialog.h"
#include "foundation/Time.h"
#include "platform/QtText.h"
#include "platform/SystemServices.h"
#include "shell/FileExtLookupForm.h"
#include "shell/LogView.h"
#include "shell/MainWindow.h"
#include "util/VornUtilFolders.h"

namespace gatemoor {
namespace {

using platform::FromQPath;
using platform::ToQPath;

}  // namespace

void TMainWindow::ShowActivityLog() {
    tabs_->setTabVisible(logTabIndex_, true);
    // Choosing the tab refreshes the list; a tab already chosen is refreshed here.
    if (tabs_->currentIndex() == logTabIndex_)
        RefreshLogList();
    else
        tabs_->setCurrentIndex(logTabIndex_);
    RestoreFromTray();
}

// Newest first, so that today's log heads the list.
void TMainWindow::RefreshLogList() {
    FlushLog();
    const QString selected = logList_->currentItem() ? logList_->currentItem()->text() : QString();
    logList_->clear();
    const QStringList names =
        QDir(ToQPath(services_.logFolder), QStringLiteral("*.log"), QDir::Time, QDir::Files)
            .entryList();
    logList_->addItems(names);
    const QList<QListWidgetItem*> again = logList_->findItems(selected, Qt::MatchExactly);
    if (!selected.isEmpty() && !again.isEmpty())
        logList_->setCurrentItem(again.front());
    else if (logList_->count() > 0)
        logList_->setCurrentRow(0);
}

TLogView* TMainWindow::LogViewer() {
    if (!logView_) logView_ = new TLogView(this);
    return logView_;
}

namespace {

void ShowViewer(TLogView* viewer, const std::string& path) {
    viewer->ShowLogFile(path);
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
}

}  // namespace

void TMainWindow::ViewCurrentLog() {
    FlushLog();
    const std::string path = services_.logFolder + "/" + ApplicationTitle() + " - " +
                             FormatDateTime("dd mmm yyyy", Today()) + ".log";
    if (!QFileInfo(ToQPath(path)).isFile()) {
        VornMessageDlg("No log events yet generated", TMsgDlgType::mtCustom, mbOK);
        return;
    }
    ShowViewer(LogViewer(), path);
}

void TMainWindow::ViewSelectedLog() {
    if (!logList_->currentItem()) return;
    ShowViewer(LogViewer(), services_.logFolder + "/" + FromQPath(logList_->currentItem()->text()));
}

void TMainWindow::BrowseForLogFile() {
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // A GTK dialog would need glib's event loop, which this program does not run.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters({QStringLiteral("Log files (*.log)"), QStringLiteral("Any file (*)")});
    dialog.setDefaultSuffix(QStringLiteral("log"));
    // The log folder the first time; afterwards where the user went last.
    if (!logFolderBrowsed_) dialog.setDirectory(ToQPath(services_.logFolder));
    logFolderBrowsed_ = true;
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    ShowViewer(LogViewer(), FromQPath(dialog.selectedFiles().front()));
}

void TMainWindow::DeleteSelectedLog() {
    if (!logList_->currentItem()) return;
    TMessageDlgRequest question;
    question.Text = "Delete this log file?";
    question.Kind = TMsgDlgType::mtConfirmation;
    question.Buttons = mbYes | mbNo;
    question.Title = "Delete log confirmaion";
    if (VornMessageDlg(question) != mrYes) return;
    const std::string path = services_.logFolder + "/" + FromQPath(logList_->currentItem()->text());
    // The file the log is writing stays: records written after deleting it would be lost.
    const bool inUse = QFileInfo(ToQPath(path)).canonicalFilePath() ==
                       QFileInfo(ToQPath(CurrentLogFilePath())).canonicalFilePath();
    if (inUse || !QFile::remove(ToQPath(path))) platform::Beep();
    RefreshLogList();
}

void TMainWindow::SetExtensionDatabase(TFileExtensionList* database) {
    services_.extensionDatabase = database;
    fileTypeButton_->setEnabled(database != nullptr);
}

void TMainWindow::ShowFileTypeInformation() {
    if (!services_.extensionDatabase) {
        platform::Beep();
        return;
    }
    const std::string path = services_.riskDatabasePath.empty() ? RiskDatabasePath("Global")
                                                                : services_.riskDatabasePath;
    TFileExtLookupForm form(*services_.extensionDatabase, path, this);
    form.exec();
}

}  // namespace gatemoor
