// The main window's diagnostics menu: the statistics window, the transcript switches, the
// developer's sleep, and in developer mode the redirection library's operations.
#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QShortcut>
#include <chrono>
#include <thread>

#include "foundation/MessageDialog.h"
#include "foundation/Transcript.h"
#include "platform/QtText.h"
#include "shell/MainWindow.h"
#include "shell/StatsForm.h"
#include "shell/VornDlg.h"

namespace gatemoor {
namespace {

// A transcript switch: shows the setting, and a click changes and stores it.
void AddSwitch(QMenu* menu, const char* caption, bool TranscriptSettings::*field) {
    QAction* action = menu->addAction(QString::fromLatin1(caption));
    action->setCheckable(true);
    QObject::connect(menu, &QMenu::aboutToShow, action,
                     [action, field] { action->setChecked(CurrentTranscriptSettings().*field); });
    QObject::connect(action, &QAction::triggered, action, [field](bool checked) {
        TranscriptSettings settings = CurrentTranscriptSettings();
        settings.*field = checked;
        SetTranscriptSettings(settings);
        SaveTranscriptSettings();
    });
}

}  // namespace

void TMainWindow::BuildDiagnosticsMenu() {
    diagnosticsMenu_ = new QMenu(this);
    connect(diagnosticsMenu_->addAction(QStringLiteral("Show Stats Form")), &QAction::triggered,
            this, &TMainWindow::ShowStatsForm);

    QMenu* transcript = diagnosticsMenu_->addMenu(QStringLiteral("Transcript"));
    AddSwitch(transcript, "Send Transcripts", &TranscriptSettings::sendAnything);
    AddSwitch(transcript, "Trans send UDP", &TranscriptSettings::sendUdp);
    QAction* minimum = transcript->addAction(QStringLiteral("MinimumTranscriptLevel"));
    connect(minimum, &QAction::triggered, this, [] {
        TranscriptSettings settings = CurrentTranscriptSettings();
        const QString answer = platform::ToQString(
            EditString("MinimumTranscriptLevel", std::to_string(settings.minimumLevel)));
        bool ok = false;
        const int level = answer.trimmed().toInt(&ok, 10);
        if (!ok || level < 0 || level > 255) return;  // Cancel, or not a level
        settings.minimumLevel = level;
        SetTranscriptSettings(settings);
        SaveTranscriptSettings();
    });
    AddSwitch(transcript, "TransSendErrorsOnly", &TranscriptSettings::sendErrorsOnly);
    QAction* beep = transcript->addAction(QStringLiteral("BeepOnError"));
    beep->setCheckable(true);
    connect(transcript, &QMenu::aboutToShow, beep,
            [beep] { beep->setChecked(CurrentTranscriptSettings().beepOnErrorLevel != 0); });
    connect(beep, &QAction::triggered, this, [](bool checked) {
        TranscriptSettings settings = CurrentTranscriptSettings();
        settings.beepOnErrorLevel = checked ? 10 : 0;
        SetTranscriptSettings(settings);
        SaveTranscriptSettings();
    });
    AddSwitch(transcript, "TransSendMemory", &TranscriptSettings::sendMemory);

    QMenu* weird = diagnosticsMenu_->addMenu(QStringLiteral("Weird"));
    connect(weird->addAction(QStringLiteral("Sleep 2 Minutes")), &QAction::triggered, this,
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(120000)); });
    // Kept for the menu's shape; it has nothing to do here.
    weird->addAction(QStringLiteral("Generate Help"))->setEnabled(false);

    if (services_.developerMode) {
        QMenu* lsp = diagnosticsMenu_->addMenu(QStringLiteral("LSP"));
        const TLspDiagnostics& ops = services_.lsp;
        const std::pair<const char*, const std::function<std::string()>*> items[] = {
            {"LspDllReachable", &ops.LspDllReachable},
            {"LspGetDllVersion", &ops.LspGetDllVersion},
            {"LspVornInstalled", &ops.LspVornInstalled},
            {"LspVornInstall", &ops.LspVornInstall},
            {"LspVornUnInstall", &ops.LspVornUnInstall},
            {"LspVornEmergencyUnInstall", &ops.LspVornEmergencyUnInstall},
            {"ConfirmLSPIntercept", &ops.ConfirmLSPIntercept},
        };
        for (const auto& [caption, operation] : items) {
            QAction* action = lsp->addAction(QString::fromLatin1(caption));
            action->setEnabled(static_cast<bool>(*operation));
            const std::string name = caption;
            const std::function<std::string()> call = *operation;
            connect(action, &QAction::triggered, this, [name, call] {
                const std::string result = call();
                VornMessageDlg(
                    name == "ConfirmLSPIntercept" ? name + " returned " + result : result,
                    TMsgDlgType::mtCustom, mbOK);
            });
        }
        lsp->addAction(QStringLiteral("Replace VornLsp on Reboot"))->setEnabled(false);
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F12), this);
        connect(shortcut, &QShortcut::activated, this,
                [this] { diagnosticsMenu_->popup(QCursor::pos()); });
    }
}

void TMainWindow::ShowStatsForm() {
    if (!statsForm_) statsForm_ = new TStatsForm(this);
    statsForm_->show();
    statsForm_->raise();
}

}  // namespace gatemoor
