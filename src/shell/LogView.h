// TLogView: one activity log file as a table, narrowed down by detail level, service,
// error flag and time of day. Escape and the close box only hide it; its owner reuses it.
#pragma once

#include <QTime>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QListWidget;
class QPushButton;
class QSlider;
class QTableWidget;
class QTimeEdit;

namespace gatemoor {

class TLogView : public QWidget {
    Q_OBJECT

public:
    // Column widths in pixels, in column order; a heading that needs more gets more.
    static constexpr int kColumnWidths[] = {74, 421, 12, 19, 64, 26, 3};

    explicit TLogView(QWidget* parent = nullptr);

    // Remembers the file, loads it, sets "Begining" and "Ending" to the times of its first
    // and last records (left as they are when those cannot be read) and shows it.
    void ShowLogFile(const std::string& fileName);
    [[nodiscard]] const std::string& FileName() const { return fileName_; }

    // "Earliest": "Begining" := the first record's time (midnight when unreadable).
    void Earliest();
    // "Latest": reloads the file; "Ending" := the last record's time (now when unreadable).
    void Latest();

    // Number of records the table shows (its rows can be more: it keeps one empty row).
    [[nodiscard]] int ShownRecords() const { return shownRecords_; }
    // Lines that could not be read as records (skipped, not shown).
    [[nodiscard]] int UnreadableLines() const { return unreadableLines_; }

    [[nodiscard]] QSlider* DetailSlider() const { return detailSlider_; }
    [[nodiscard]] QListWidget* ServiceList() const { return serviceList_; }
    [[nodiscard]] QCheckBox* ErrorsOnlyBox() const { return errorsOnlyBox_; }
    [[nodiscard]] QTimeEdit* BeginningEdit() const { return beginningEdit_; }
    [[nodiscard]] QTimeEdit* EndingEdit() const { return endingEdit_; }
    [[nodiscard]] QPushButton* EarliestButton() const { return earliestButton_; }
    [[nodiscard]] QPushButton* LatestButton() const { return latestButton_; }
    [[nodiscard]] QTableWidget* Table() const { return table_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Load();
    void Display();
    // The time of day of the record on the line, whole seconds; none when unreadable.
    [[nodiscard]] static std::optional<QTime> RecordTime(const std::string& line);
    void SetTimes(std::optional<QTime> beginning, std::optional<QTime> ending);

    std::string fileName_;
    std::vector<std::string> lines_;
    int shownRecords_ = 0;
    int unreadableLines_ = 0;
    bool updating_ = false;

    QSlider* detailSlider_ = nullptr;
    QListWidget* serviceList_ = nullptr;
    QCheckBox* errorsOnlyBox_ = nullptr;
    QTimeEdit* beginningEdit_ = nullptr;
    QTimeEdit* endingEdit_ = nullptr;
    QPushButton* earliestButton_ = nullptr;
    QPushButton* latestButton_ = nullptr;
    QTableWidget* table_ = nullptr;
};

}  // namespace gatemoor
