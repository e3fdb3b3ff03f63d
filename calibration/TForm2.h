#pragma once
// The calibration wizard's window: a top bar with "Exit" and the groups of
// step 2 and step 3 in the same place, each with its instruction, its prompt,
// an entry for the bearing and "OK". While it is shown the main window is
// hidden; every way out shows the main window again.

#include "calibration/Wizard.h"
#include "config/TextTable.h"

#include <QPoint>
#include <QWidget>

#include <functional>

class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;

namespace krt::widgets {
class NumEdit;
}

namespace krt::calibration {

class TForm2 final : public QWidget {
    Q_OBJECT

public:
    struct Surroundings {
        QWidget& mainWindow;
        protocol::Link& link;
        protocol::Pause& pause;
        const config::TextTable& texts;
        std::function<QPoint()> position; // the main window's stored position
        // Runs a handler under the program's general error report.
        std::function<void(const std::function<void()>&)> reported;
        // Told when step 3 is done and the read of the new calibration starts.
        std::function<void()> finished = {};
    };

    explicit TForm2(Surroundings surroundings);

    QFrame* Panel1;
    QPushButton* Button1; // "Exit"
    QGroupBox* GroupBox1; // step 2
    QLabel *Label1, *Label2;
    widgets::NumEdit* NumEdit1;
    QPushButton* Button2;
    QGroupBox* GroupBox2; // step 3
    QLabel *Label3, *Label4;
    widgets::NumEdit* NumEdit2;
    QPushButton* Button3;
    QLabel* Label5; // under the steps: what the calibration clears, and the backup kept first

    // Says, under the steps, that the controller's `points` extended points
    // will be cleared (when it has any) and, when `backupKept`, that its
    // configuration was kept first. Call before showing the window.
    void SetClearingNote(int points, bool backupKept);

    [[nodiscard]] const Wizard& wizard() const { return wizard_; }

    void FormActivate();
    void Button1Click(); // "Exit"
    void Button2Click(); // step-2 OK
    void Button3Click(); // step-3 OK

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override; // the title bar's close box

private:
    void buildLayout();
    void applyTexts();
    void backToMainWindow();

    Surroundings s_;
    Wizard wizard_;
    int clearedPoints_ = 0;
    bool backupKept_ = false;
};

} // namespace krt::calibration
