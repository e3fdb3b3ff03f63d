#pragma once
// A drop-down list whose choice counts only once the user commits it: a click
// (or Enter) in the open list, Enter on the closed list, or leaving the list
// with another item than it had. Stepping through the closed list with the
// arrow keys, the wheel or a typed letter only shows the items; a list that
// writes its choice to a device must not write at every step.

#include <QComboBox>

namespace krt::widgets {

class ChoiceList : public QComboBox {
    Q_OBJECT

public:
    explicit ChoiceList(QWidget* parent = nullptr);

    // True while the user has stepped to another item and not committed it.
    [[nodiscard]] bool Stepping() const { return stepping_; }

signals:
    // The committed item, raised only when it differs from the one the list
    // had before the user began to change it.
    void Chosen(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

public:
    void showPopup() override;
    void hidePopup() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs a step of the base class and remembers where the user started from.
    template <class Step>
    void userStep(Step&& step);
    void commit();
    void onActivated(int index);

    bool stepping_ = false;
    int before_ = -1;    // the item before the first uncommitted step
    int steppedTo_ = -1; // where the steps went; another item means the program moved the list since
    bool popupOpen_ = false;
    bool popupClosed_ = false; // the open list was just closed: the activation that follows is its choice
    int beforePopup_ = -1;
    bool watchedPopup_ = false;
};

} // namespace krt::widgets
