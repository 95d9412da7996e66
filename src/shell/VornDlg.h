// The program's message dialog (TVornMsgDlg), the one-line text editor (EditString) and
// the application's help hook that the dialog's "&Help" button calls. The dialog becomes
// the answer of every VornMessageDlg call once InstallVornMessageDlg has run; without it
// (tests, --unattended) questions keep their safe default answers.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/MessageDialog.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace gatemoor {

// --- the application's help hook --------------------------------------------------------
// Opens help for a number (the main window installs it); true when help could be shown.
using THelpHandler = std::function<bool(int helpContext)>;
THelpHandler SetHelpHandler(THelpHandler handler);  // answers the previous one
// Calls the installed hook; false without one.
bool ApplicationHelp(int helpContext);

// --- stored answers -----------------------------------------------------------------------
// A question asked with a never-again key whose box the user ticked is answered from the
// settings store from then on: section "Dialog Answers", value name = the key.
inline constexpr const char* kDialogAnswersSection = "Dialog Answers";
[[nodiscard]] std::optional<int> StoredDialogAnswer(const std::string& neverAgainKey);
void StoreDialogAnswer(const std::string& neverAgainKey, int answer);

// The name in the titles: "(Gatemoor)  Warning", or "Gatemoor" for the custom kind. The
// uninstaller sets its maker's name instead. Empty (the start) means the application title.
void SetMessageDlgProductName(const std::string& name);
[[nodiscard]] QString MessageDlgTitle(TMsgDlgType kind);

class TVornMsgDlg : public QDialog {
    Q_OBJECT

public:
    // Pixels of the layout rules.
    static constexpr int kPictureSize = 64;
    static constexpr int kNoPictureWidth = 16;
    static constexpr int kTextTop = 16;
    static constexpr int kButtonGap = 5;
    static constexpr int kButtonWidth = 75;
    static constexpr int kButtonHeight = 25;
    static constexpr int kTextToButtons = 16;
    static constexpr int kTextRightMargin = 20;
    static constexpr int kBottomMargin = 12;

    // A dialog for the request; `icon` replaces the kind's picture when not null.
    explicit TVornMsgDlg(const TMessageDlgRequest& request, const QIcon& icon = {});

    // The answer: a button's result, 2 for Escape or the close box, the time-out result.
    [[nodiscard]] int Answer() const { return answer_; }
    // The button that answers `result`, or null; the "&Help" button by HelpButton().
    [[nodiscard]] QPushButton* Button(int result) const;
    [[nodiscard]] QPushButton* HelpButton() const { return helpButton_; }
    // Every button in order, left to right.
    [[nodiscard]] const std::vector<QPushButton*>& Buttons() const { return buttons_; }
    [[nodiscard]] QCheckBox* NeverAgainBox() const { return neverAgainBox_; }
    [[nodiscard]] QLabel* TextLabel() const { return textLabel_; }
    [[nodiscard]] QLabel* PictureLabel() const { return pictureLabel_; }
    // Seconds until the dialog answers by itself; 0 without a time-out.
    [[nodiscard]] int SecondsLeft() const { return secondsLeft_; }
    // True when the answer came from a button the user pressed.
    [[nodiscard]] bool AnsweredByButton() const { return answeredByButton_; }

protected:
    void reject() override;

private:
    void AddButton(const char* caption, int result);
    void Layout();
    void Tick();
    void Finish(int answer, bool byButton);
    void ShowCountdown();
    friend void EndMessageDialogs();

    TMessageDlgRequest request_;
    QLabel* pictureLabel_ = nullptr;
    QLabel* textLabel_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    std::vector<QPushButton*> buttons_;
    std::vector<int> results_;
    std::vector<QString> captions_;
    QPushButton* helpButton_ = nullptr;
    QCheckBox* neverAgainBox_ = nullptr;
    QTimer* countdown_ = nullptr;
    QString title_;
    int secondsLeft_ = 0;
    int answer_ = mrCancel;
    bool answeredByButton_ = false;
};

// Asks the question with the modal dialog and answers its result. A question with a
// never-again key that has a stored answer among its buttons is answered from the store
// without showing anything. Callable from any thread: other threads wait while the main
// thread asks.
int ShowVornMessageDlg(const TMessageDlgRequest& request, const QIcon& icon = {});

// Makes ShowVornMessageDlg the answer of every VornMessageDlg call.
void InstallVornMessageDlg();

// The session is ending (SIGTERM, the session manager's quit request): nobody is left to
// answer. Every message dialog still open closes with the safe default answer of its
// buttons, every other modal dialog as by Escape, and every later question gets its
// safe default at once (written to the activity log) instead of waiting for a user.
void EndMessageDialogs();
[[nodiscard]] bool MessageDialogsEnded();
// Questions reach the user again (a test's next case).
void ResumeMessageDialogs();

// A small tool window asking for one line of text: the field holds `initial` and has the
// focus; "&OK" (the default) answers the text, "&Cancel" or Escape the empty text.
class TEditStringDlg : public QDialog {
    Q_OBJECT

public:
    TEditStringDlg(const QString& title, const QString& initial);
    [[nodiscard]] QLineEdit* Field() const { return field_; }
    [[nodiscard]] QPushButton* OkButton() const { return okButton_; }
    [[nodiscard]] QPushButton* CancelButton() const { return cancelButton_; }
    [[nodiscard]] QString Text() const;

private:
    QLineEdit* field_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

// Asks through the installed editor (the dialog above when none is installed).
std::string EditString(const std::string& title, const std::string& initial);
using TEditStringHandler = std::function<std::string(const std::string&, const std::string&)>;
TEditStringHandler SetEditStringHandler(TEditStringHandler handler);  // empty: the dialog

}  // namespace gatemoor
