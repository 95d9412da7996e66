// TSecuritySplash: the window shown while the program starts. It carries the banner, the
// version and the step under way; a click on it closes it.
#pragma once

#include <QWidget>
#include <string>

class QLabel;

namespace gatemoor {

class TSecuritySplash : public QWidget {
    Q_OBJECT

public:
    explicit TSecuritySplash(QWidget* parent = nullptr);

    // The start-up step under way ("Initializing", "Loading Settings", ...).
    void SetProgressText(const std::string& text);
    [[nodiscard]] QString ProgressText() const;
    // True once the user has clicked the splash away.
    [[nodiscard]] bool ClosedByUser() const { return closedByUser_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* progress_ = nullptr;
    bool closedByUser_ = false;
};

}  // namespace gatemoor
