// TStatsForm: the developer's window of timing statistics behind "Show Stats Form": how
// long the process has run, the processor time it and its main thread used, its memory
// and threads, and the transcript lines produced. Refreshed every second while shown.
#pragma once

#include <QWidget>

class QFormLayout;
class QLabel;
class QTimer;

namespace gatemoor {

class TStatsForm : public QWidget {
    Q_OBJECT

public:
    explicit TStatsForm(QWidget* parent = nullptr);
    void Refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QLabel* AddRow(const char* caption);

    QFormLayout* form_ = nullptr;
    QTimer* timer_ = nullptr;
    QLabel* started_ = nullptr;
    QLabel* running_ = nullptr;
    QLabel* processCpu_ = nullptr;
    QLabel* mainThreadCpu_ = nullptr;
    QLabel* memory_ = nullptr;
    QLabel* threads_ = nullptr;
    QLabel* transcriptLines_ = nullptr;
};

}  // namespace gatemoor
