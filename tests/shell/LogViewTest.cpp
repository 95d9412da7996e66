#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <fstream>

#include "foundation/CommaText.h"
#include "foundation/Time.h"
#include "shell/LogView.h"
#include "support/TestSupport.h"

namespace gatemoor {
namespace {

// One record line as the activity log writes it.
std::string Record(const std::string& service, const std::string& text, int level, bool error,
                   int hour, int minute, int second, int thread = 42) {
    TDateTime time = 0;
    EXPECT_TRUE(TryEncodeTime(hour, minute, second, 0, time));
    std::vector<std::string> items;
    if (!service.empty()) items.push_back("S=" + service);
    if (!text.empty()) items.push_back("T=" + text);
    items.push_back("D=" + std::to_string(level));
    items.push_back(error ? "E=1" : "E=0");
    items.push_back("Ti=" + std::to_string(EncodeTimeOfDay(time)));
    items.push_back("I=" + std::to_string(thread));
    return ToCommaText(items) + "\r\n";
}

class LogViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = folder_.File("Gatemoor - 05 Mar 2024.log");
        test::WriteFile(file_,
                        Record("Proxy", "(1) USER ann", 5, false, 9, 0, 0) +
                            Record("Proxy", "(1) RETR 1<CRLF>second line", 3, false, 9, 0, 5) +
                            Record("Warning",
                                   "Asked to intercept connections but POP "
                                   "Server is inactive.",
                                   9, true, 10, 30, 0) +
                            Record("Error", "Access denied", 10, true, 14, 30, 0, 1234) +
                            Record("Dialog", "Answered 7 without asking", 10, false, 16, 45, 59));
    }

    QStringList Column(const TLogView& view, int column) const {
        QStringList cells;
        for (int row = 0; row < view.Table()->rowCount(); ++row) {
            const QTableWidgetItem* item = view.Table()->item(row, column);
            cells << (item ? item->text() : QString());
        }
        return cells;
    }

    test::TempFolder folder_;
    std::string file_;
};

TEST_F(LogViewTest, ShowsEveryRecordWithItsCells) {
    TLogView view;
    EXPECT_EQ(view.windowTitle(), QStringLiteral("LogView"));
    QStringList headings;
    for (int column = 0; column < view.Table()->columnCount(); ++column)
        headings << view.Table()->horizontalHeaderItem(column)->text();
    EXPECT_EQ(headings,
              (QStringList{"Service", "Text", "Error", "Detail", "Time", "ThreadId", "ExactTime"}));
    for (int column = 0; column < view.Table()->columnCount(); ++column)
        EXPECT_GE(view.Table()->columnWidth(column), TLogView::kColumnWidths[column]);

    view.ShowLogFile(file_);
    EXPECT_EQ(view.ShownRecords(), 5);
    EXPECT_EQ(Column(view, 0), (QStringList{"Proxy", "Proxy", "Warning", "Error", "Dialog"}));
    EXPECT_EQ(Column(view, 1)[1], QStringLiteral("(1) RETR 1<CRLF>second line"));
    EXPECT_EQ(Column(view, 2), (QStringList{"", "", "T", "T", ""}));
    EXPECT_EQ(Column(view, 3), (QStringList{"5", "3", "9", "10", "10"}));
    EXPECT_EQ(Column(view, 4),
              (QStringList{"09-00-00", "09-00-05", "10-30-00", "14-30-00", "16-45-59"}));
    EXPECT_EQ(Column(view, 5)[3], QStringLiteral("1234"));
    EXPECT_EQ(Column(view, 6)[0], QStringLiteral("0"));
    EXPECT_EQ(view.BeginningEdit()->time(), QTime(9, 0, 0));
    EXPECT_EQ(view.EndingEdit()->time(), QTime(16, 45, 59));
    ASSERT_EQ(view.ServiceList()->count(), 4);
    for (int i = 0; i < view.ServiceList()->count(); ++i)
        EXPECT_EQ(view.ServiceList()->item(i)->checkState(), Qt::Checked);
}

TEST_F(LogViewTest, FiltersNarrowTheTable) {
    TLogView view;
    view.ShowLogFile(file_);

    view.DetailSlider()->setValue(6);
    EXPECT_EQ(Column(view, 0), (QStringList{"Warning", "Error", "Dialog"}));
    view.DetailSlider()->setValue(1);

    view.ErrorsOnlyBox()->click();
    EXPECT_EQ(Column(view, 0), (QStringList{"Warning", "Error"}));
    view.ErrorsOnlyBox()->setChecked(false);

    QListWidgetItem* proxy =
        view.ServiceList()->findItems(QStringLiteral("Proxy"), Qt::MatchExactly)[0];
    proxy->setCheckState(Qt::Unchecked);
    EXPECT_EQ(view.ShownRecords(), 3);
    proxy->setCheckState(Qt::Checked);  // back without reloading
    EXPECT_EQ(view.ShownRecords(), 5);

    view.BeginningEdit()->setTime(QTime(10, 30, 0));
    view.EndingEdit()->setTime(QTime(14, 30, 0));
    EXPECT_EQ(Column(view, 0), (QStringList{"Warning", "Error"}));  // both ends included
    view.Earliest();
    EXPECT_EQ(view.BeginningEdit()->time(), QTime(9, 0, 0));
    EXPECT_EQ(view.ShownRecords(), 4);

    // Past the last record: the headings and one empty row.
    view.BeginningEdit()->setTime(QTime(17, 0, 0));
    view.EndingEdit()->setTime(QTime(23, 0, 0));
    EXPECT_EQ(view.ShownRecords(), 0);
    EXPECT_EQ(view.Table()->rowCount(), 1);
}

TEST_F(LogViewTest, LatestPicksUpRecordsWrittenSince) {
    TLogView view;
    view.ShowLogFile(file_);
    {
        std::ofstream out(file_, std::ios::binary | std::ios::app);
        out << Record("Proxy", "(2) QUIT", 5, false, 18, 0, 0);
    }
    EXPECT_EQ(view.ShownRecords(), 5);
    QTest::mouseClick(view.LatestButton(), Qt::LeftButton);
    EXPECT_EQ(view.EndingEdit()->time(), QTime(18, 0, 0));
    EXPECT_EQ(view.ShownRecords(), 6);
}

TEST_F(LogViewTest, DamagedLinesAndUnreadableFiles) {
    test::WriteFile(file_, Record("Proxy", "before", 5, false, 9, 0, 0) +
                               "S=Proxy,T=broken,D=5,E=0,Ti=noon,I=1\r\n" +
                               Record("Proxy", "after", 5, false, 9, 30, 0));
    TLogView view;
    view.ShowLogFile(file_);
    // A damaged line is skipped; the records after it still show.
    EXPECT_EQ(view.ShownRecords(), 2);
    EXPECT_EQ(view.UnreadableLines(), 1);
    EXPECT_EQ(Column(view, 1), (QStringList{"before", "after"}));

    view.ShowLogFile(folder_.File("missing.log"));
    EXPECT_EQ(view.ShownRecords(), 0);
    EXPECT_EQ(view.Table()->rowCount(), 1);
}

TEST_F(LogViewTest, EscapeOnlyHides) {
    TLogView view;
    view.ShowLogFile(file_);
    view.show();
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_FALSE(view.isVisible());
    view.show();
    view.close();
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(view.ShownRecords(), 5);
}

}  // namespace
}  // namespace gatemoor
