// The uninstaller's window (TUninstallForm): on every start it takes the redirection
// library out of the user's sessions; then, at most once a day, it offers a short exit
// survey of up to seven pages and mails the answers to the maker.
//
// Pages (1 to 7) and their button bars:
//   1 introduction and comment        OkCancelTabSheet   "&Cancel" "&OK"
//   2 reason for uninstalling         NextBackTabSheet   "&Next >>" "<< &Back" "Quit"
//   3 other product, 4 problems and mail program, 5 least liked, 6 most liked
//   7 general comments                FinalTabSheet      "&Send and Exit" "Quit" "<< &Back"
// From page 2 the reason decides: "Didn't like it." and "Other" go to 5, "Decided to use
// different product." to 3, "Didn't work." to 4, "Just temporarily uninstalling." to 7;
// without a reason the system beeps and the page stays (it is pushed all the same, so
// "<< &Back" shows it once more). 3 and 4 go to 5, 5 to 6, 6 to 7.
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/VornClientSocket.h"
#include "uninstaller/SurveyConfig.h"
#include "uninstaller/SurveyMail.h"
#include "uninstaller/SurveyMessage.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace gatemoor {

struct TUninstallServices {
    // Takes the redirection library out of the user's sessions (its answer is not used).
    std::function<int()> removePreload;
    // Ends the program. Default: hides the window and ends the application's event loop.
    std::function<void()> endProgram;
    // Where the survey goes.
    TSurveyConfig config;
    // Receives the exchange's transcript lines; default: the transcript.
    TSurveyMailLog mailLog;
};

class TUninstallForm : public QDialog {
    Q_OBJECT

public:
    static constexpr int kPageCount = 7;
    static constexpr int kCommentLimit = 99;
    inline static const char* const kDefaultComment = "Help make the world safe from spammers!";

    // Runs FormCreate: the arguments (without the program name) may hold "-Comment...".
    // When the survey is not offered today the program has ended before this returns.
    TUninstallForm(const QStringList& arguments, TUninstallServices services);
    ~TUninstallForm() override;  // FormDestroy

    // True once the program was ended (the window must not be shown then).
    [[nodiscard]] bool Ended() const { return ended_; }
    // The page showing, 1 to 7.
    [[nodiscard]] int CurrentPage() const;
    // The object name of the button bar showing.
    [[nodiscard]] QString CurrentButtonBar() const;
    [[nodiscard]] const std::vector<int>& PageHistory() const { return pageHistory_; }
    // The survey message as last composed, one entry a line.
    [[nodiscard]] const std::vector<std::string>& MessageLines() const { return messageLines_; }
    // The answers as the window holds them now.
    [[nodiscard]] TSurveyAnswers CollectAnswers() const;
    // The result of the last exchange.
    [[nodiscard]] const TSurveyMailResult& LastSend() const { return lastSend_; }
    [[nodiscard]] QLabel* CommentLabel() const { return commentLabel_; }

    // The first "-Comment" argument's text (at most 99 characters after the eight,
    // trimmed), or nothing when there is none.
    [[nodiscard]] static std::optional<QString> CommentFromArguments(const QStringList& arguments);

    // The window's event handlers.
    void CancelButtonClick();
    void NextButtonClick();
    void BackButtonClick();
    void QuitButtonClick();
    void SendButtonClick();
    void PageControl1Change();
    void UninstallReasonRadioGroupClick();

protected:
    void reject() override;  // Escape does not close the window
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate(const QStringList& arguments);
    void BuildWindow();
    QWidget* BuildPage(int page);
    QWidget* BuildButtonBar(const char* name, const std::vector<std::pair<const char*, const char*>>& buttons,
                            const char* defaultButton);
    void ShowPage(int page);
    // The once-a-day check: true when the survey is offered now.
    [[nodiscard]] bool OfferedToday();
    void SendSurvey();
    void ComposeMessage();
    void EndProgram();
    // Runs a handler; any fault in it ends the program.
    void Guarded(const std::function<void()>& handler);

    TUninstallServices services_;
    std::vector<int> pageHistory_;
    std::vector<std::string> messageLines_;
    std::unique_ptr<TVornClientSocket> surveySocket_;
    TSurveyMailResult lastSend_;
    bool ended_ = false;
    bool sending_ = false;

    QStackedWidget* pageControl_ = nullptr;
    QStackedWidget* buttonPageControl_ = nullptr;
    QWidget* okCancelBar_ = nullptr;
    QWidget* nextBackBar_ = nullptr;
    QWidget* finalBar_ = nullptr;
    QLabel* commentLabel_ = nullptr;
    QButtonGroup* reasonGroup_ = nullptr;
    QLabel* whyLabel_ = nullptr;
    QLineEdit* whyUninstallEdit_ = nullptr;
    QLineEdit* whichOtherProdEdit_ = nullptr;
    QPlainTextEdit* whyOtherProdMemo_ = nullptr;
    QPlainTextEdit* specificBugsMemo_ = nullptr;
    QLineEdit* whatEmailProgramEdit_ = nullptr;
    QPlainTextEdit* likeLeastMemo_ = nullptr;
    QPlainTextEdit* likeMostMemo_ = nullptr;
    QPlainTextEdit* miscCommentsMemo_ = nullptr;
};

}  // namespace gatemoor
