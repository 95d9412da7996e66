#include "shell/LogView.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <cmath>
#include <fstream>
#include <iterator>

#include "foundation/Log.h"
#include "foundation/Time.h"
#include "platform/QtText.h"

namespace gatemoor {
namespace {

using platform::ToQString;

const char* const kHeadings[] = {"Service", "Text",     "Error",    "Detail",
                                 "Time",    "ThreadId", "ExactTime"};

// Every line of the file without its line break; empty when it cannot be read. The log
// module keeps writing the file meanwhile; a plain read shares it.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) return lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

QTimeEdit* MakeTimeEdit(QWidget* parent) {
    auto* edit = new QTimeEdit(parent);
    edit->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    return edit;
}

}  // namespace

TLogView::TLogView(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("LogView"));

    auto* detailLabel = new QLabel(QStringLiteral("Level of detail to view:"), this);
    detailSlider_ = new QSlider(Qt::Horizontal, this);
    detailSlider_->setRange(1, 10);
    detailSlider_->setValue(1);
    detailSlider_->setTickPosition(QSlider::TicksBelow);
    detailSlider_->setPageStep(1);
    errorsOnlyBox_ = new QCheckBox(QStringLiteral("View Errors only"), this);
    auto* left = new QVBoxLayout;
    left->addWidget(detailLabel);
    left->addWidget(detailSlider_);
    left->addWidget(errorsOnlyBox_);
    left->addStretch(1);

    serviceList_ = new QListWidget(this);
    serviceList_->setMaximumHeight(96);
    serviceList_->setMinimumWidth(140);

    auto* times =
        new QGroupBox(QStringLiteral("View Log entries between the following times"), this);
    beginningEdit_ = MakeTimeEdit(times);
    endingEdit_ = MakeTimeEdit(times);
    beginningEdit_->setTime(QTime(0, 0, 0));
    endingEdit_->setTime(QTime(23, 59, 59));
    earliestButton_ = new QPushButton(QStringLiteral("Earliest"), times);
    latestButton_ = new QPushButton(QStringLiteral("Latest"), times);
    auto* timesLayout = new QGridLayout(times);
    timesLayout->addWidget(new QLabel(QStringLiteral("Begining"), times), 0, 0);
    timesLayout->addWidget(beginningEdit_, 0, 1);
    timesLayout->addWidget(earliestButton_, 0, 2);
    timesLayout->addWidget(new QLabel(QStringLiteral("Ending"), times), 1, 0);
    timesLayout->addWidget(endingEdit_, 1, 1);
    timesLayout->addWidget(latestButton_, 1, 2);

    auto* filters = new QHBoxLayout;
    filters->addLayout(left);
    filters->addWidget(serviceList_);
    filters->addWidget(times);

    table_ = new QTableWidget(this);
    table_->setColumnCount(static_cast<int>(std::size(kHeadings)));
    QStringList headings;
    for (const char* heading : kHeadings)
        headings << QString::fromLatin1(heading);
    table_->setHorizontalHeaderLabels(headings);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    const QFontMetrics headerMetrics(table_->horizontalHeader()->font());
    int tableWidth = 0;
    for (int column = 0; column < table_->columnCount(); ++column) {
        // Narrow columns of the original would cut their headings off here.
        const int width =
            std::max(kColumnWidths[column], headerMetrics.horizontalAdvance(headings[column]) + 16);
        table_->setColumnWidth(column, width);
        tableWidth += width;
    }

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(table_, 1);
    resize(tableWidth + 40, 480);

    connect(detailSlider_, &QSlider::valueChanged, this, [this] { Display(); });
    connect(errorsOnlyBox_, &QCheckBox::toggled, this, [this] { Display(); });
    connect(serviceList_, &QListWidget::itemChanged, this, [this] { Display(); });
    connect(beginningEdit_, &QTimeEdit::timeChanged, this, [this] { Display(); });
    connect(endingEdit_, &QTimeEdit::timeChanged, this, [this] { Display(); });
    connect(earliestButton_, &QPushButton::clicked, this, &TLogView::Earliest);
    connect(latestButton_, &QPushButton::clicked, this, &TLogView::Latest);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    Display();
}

std::optional<QTime> TLogView::RecordTime(const std::string& line) {
    TLogRec record;
    try {
        ParseLogLine(line, record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    int hour = 0, minute = 0, second = 0, ms = 0;
    DecodeTime(record.Time, hour, minute, second, ms);
    return QTime(hour, minute, second);
}

void TLogView::SetTimes(std::optional<QTime> beginning, std::optional<QTime> ending) {
    updating_ = true;
    if (beginning) beginningEdit_->setTime(*beginning);
    if (ending) endingEdit_->setTime(*ending);
    updating_ = false;
}

void TLogView::Load() {
    FlushLog();
    lines_ = ReadLines(fileName_);
}

void TLogView::ShowLogFile(const std::string& fileName) {
    fileName_ = fileName;
    setWindowTitle(QStringLiteral("LogView"));
    Load();
    if (!lines_.empty()) SetTimes(RecordTime(lines_.front()), RecordTime(lines_.back()));
    Display();
}

void TLogView::Earliest() {
    const auto first = lines_.empty() ? std::nullopt : RecordTime(lines_.front());
    SetTimes(first.value_or(QTime(0, 0, 0)), std::nullopt);
    Display();
}

void TLogView::Latest() {
    Load();
    const auto last = lines_.empty() ? std::nullopt : RecordTime(lines_.back());
    const QTime now = QTime::currentTime();
    SetTimes(std::nullopt, last.value_or(QTime(now.hour(), now.minute(), now.second())));
    Display();
}

void TLogView::Display() {
    if (updating_) return;
    table_->setRowCount(0);
    shownRecords_ = 0;
    unreadableLines_ = 0;
    const QTime beginning = beginningEdit_->time();
    const QTime ending = endingEdit_->time();
    for (const std::string& line : lines_) {
        if (line.empty()) continue;
        TLogRec record;
        try {
            ParseLogLine(line, record);
        } catch (const std::exception&) {
            // One damaged line must not hide the records after it.
            ++unreadableLines_;
            continue;
        }
        const QString service = ToQString(record.Service);
        QListWidgetItem* serviceItem = nullptr;
        for (int i = 0; i < serviceList_->count(); ++i)
            if (serviceList_->item(i)->text() == service) serviceItem = serviceList_->item(i);
        if (!serviceItem) {
            const QSignalBlocker block(serviceList_);
            serviceItem = new QListWidgetItem(service, serviceList_);
            serviceItem->setFlags(serviceItem->flags() | Qt::ItemIsUserCheckable);
            serviceItem->setCheckState(Qt::Checked);
        }
        int hour = 0, minute = 0, second = 0, ms = 0;
        DecodeTime(record.Time, hour, minute, second, ms);
        const QTime time(hour, minute, second);
        if (errorsOnlyBox_->isChecked() && !record.IsError) continue;
        if (record.Detail < detailSlider_->value()) continue;
        if (time < beginning || time > ending) continue;
        if (serviceItem->checkState() != Qt::Checked) continue;

        const int row = table_->rowCount();
        table_->insertRow(row);
        const QString cells[] = {
            service,
            ToQString(record.Text),
            record.IsError ? QStringLiteral("T") : QString(),
            QString::number(record.Detail),
            time.toString(QStringLiteral("hh-mm-ss")),
            QString::number(record.ThreadId),
            QString::number(static_cast<long long>(std::floor(record.Time))),
        };
        for (int column = 0; column < table_->columnCount(); ++column)
            table_->setItem(row, column, new QTableWidgetItem(cells[column]));
        ++shownRecords_;
    }
    // Below the headings there is always at least one row, empty when nothing passes.
    if (table_->rowCount() == 0) table_->setRowCount(1);
}

void TLogView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace gatemoor
