#include "shell/StatsForm.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QTimer>

#include "foundation/Transcript.h"
#include "platform/SystemServices.h"

namespace gatemoor {
namespace {

QString Seconds(double seconds) {
    return QStringLiteral("%1 s").arg(seconds, 0, 'f', 3);
}

// Fields of /proc/self/stat after the command name, counted from 3 as proc(5) does.
QList<QByteArray> StatFields() {
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = file.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return {};
    return text.mid(close + 2).split(' ');
}

QDateTime ProcessStart() {
    const QList<QByteArray> fields = StatFields();
    QFile stat(QStringLiteral("/proc/stat"));
    if (fields.size() < 20 || !stat.open(QIODevice::ReadOnly)) return {};
    qint64 bootTime = 0;
    for (const QByteArray& line : stat.readAll().split('\n'))
        if (line.startsWith("btime ")) bootTime = line.mid(6).trimmed().toLongLong();
    const double ticks = fields[19].toDouble();  // field 22: start time in clock ticks
    const double seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>((static_cast<double>(bootTime) + seconds) * 1000.0));
}

}  // namespace

TStatsForm::TStatsForm(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Stats"));
    form_ = new QFormLayout(this);
    started_ = AddRow("Process started:");
    running_ = AddRow("Running for:");
    processCpu_ = AddRow("Processor time, all threads:");
    mainThreadCpu_ = AddRow("Processor time, main thread:");
    memory_ = AddRow("Resident memory:");
    threads_ = AddRow("Threads:");
    transcriptLines_ = AddRow("Transcript lines produced:");
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TStatsForm::Refresh);
    Refresh();
}

QLabel* TStatsForm::AddRow(const char* caption) {
    auto* value = new QLabel(this);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form_->addRow(QString::fromLatin1(caption), value);
    return value;
}

void TStatsForm::Refresh() {
    const QDateTime start = ProcessStart();
    started_->setText(start.isValid() ? start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                                      : QStringLiteral("unknown"));
    running_->setText(
        start.isValid()
            ? Seconds(static_cast<double>(start.msecsTo(QDateTime::currentDateTime())) / 1000.0)
            : QStringLiteral("unknown"));
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        const double seconds =
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        processCpu_->setText(Seconds(seconds));
    }
    // The form lives on the main thread, so this is the main thread's time.
    mainThreadCpu_->setText(Seconds(static_cast<double>(platform::ThreadCpuTime100ns()) / 1e7));
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> pages = statm.readAll().split(' ');
        if (pages.size() > 1) {
            const double bytes = pages[1].toDouble() * static_cast<double>(::sysconf(_SC_PAGESIZE));
            memory_->setText(QStringLiteral("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1));
        }
    }
    const QList<QByteArray> fields = StatFields();
    if (fields.size() > 17) threads_->setText(QString::fromLatin1(fields[17]));  // field 20
    transcriptLines_->setText(QString::number(TranscriptLinesProduced()));
}

void TStatsForm::showEvent(QShowEvent* event) {
    Refresh();
    timer_->start();
    QWidget::showEvent(event);
}

void TStatsForm::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

}  // namespace gatemoor
