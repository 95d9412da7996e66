#include <gtest/gtest.h>

#include "foundation/MessageDialog.h"

namespace gatemoor {
namespace {

TEST(MessageDialog, WithoutAHandlerEveryQuestionGetsItsSafeAnswer) {
    struct Case {
        const char* name;
        TMsgDlgButtons buttons;
        int answer;
    } cases[] = {
        {"yes or no", mbYes | mbNo, mrNo},
        {"abort or retry", mbAbort | mbRetry, mrAbort},
        {"close question", mbYes | mbNo | mbCancel | mbNoToAll | mbYesToAll, mrNo},
        {"ok or cancel", mbOK | mbCancel, mrCancel},
        {"plain message", mbOK, mrOk},
        {"abort or help", mbAbort | mbHelp, mrAbort},
        {"no buttons", 0, mrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VornMessageDlg("Question?", TMsgDlgType::mtWarning, c.buttons), c.answer);
    }
}

TEST(MessageDialog, AnInstalledHandlerAnswersAndCanBeRemoved) {
    TMessageDlgRequest seen;
    SetMessageDlgHandler([&](const TMessageDlgRequest& request) {
        seen = request;
        return mrYes;
    });
    EXPECT_EQ(VornMessageDlg("Download?", TMsgDlgType::mtConfirmation, mbYes | mbNo, mrNo, 3,
                             "key", 5),
              mrYes);
    EXPECT_EQ(seen.Text, "Download?");
    EXPECT_EQ(seen.Kind, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(seen.Buttons, mbYes | mbNo);
    EXPECT_EQ(seen.TimeoutResult, mrNo);
    EXPECT_EQ(seen.HelpContext, 3);
    EXPECT_EQ(seen.NeverAgainKey, "key");
    EXPECT_EQ(seen.TimeoutSeconds, 5);

    SetMessageDlgHandler({});
    EXPECT_EQ(VornMessageDlg("Download?", TMsgDlgType::mtConfirmation, mbYes | mbNo), mrNo);
}

}  // namespace
}  // namespace gatemoor
