#include "widgets/ChoiceList.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QKeyEvent>

#include <utility>

namespace krt::widgets {

ChoiceList::ChoiceList(QWidget* parent) : QComboBox(parent)
{
    connect(this, &QComboBox::activated, this, [this](int index) { onActivated(index); });
}

template <class Step>
void ChoiceList::userStep(Step&& step)
{
    popupClosed_ = false;
    const int was = currentIndex();
    step();
    if (currentIndex() == was)
        return;
    if (!stepping_)
        before_ = was;
    stepping_ = true;
    steppedTo_ = currentIndex();
}

void ChoiceList::commit()
{
    if (!std::exchange(stepping_, false))
        return;
    // The program set the list meanwhile (a reply, "Default"): its item stands.
    if (currentIndex() != steppedTo_ || currentIndex() == before_ || currentIndex() < 0)
        return;
    emit Chosen(currentIndex());
}

void ChoiceList::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        popupClosed_ = false;
        const bool had = stepping_;
        commit();
        if (had) {
            event->accept();
            return;
        }
    }
    userStep([&] { QComboBox::keyPressEvent(event); });
}

void ChoiceList::wheelEvent(QWheelEvent* event)
{
    userStep([&] { QComboBox::wheelEvent(event); });
}

void ChoiceList::mousePressEvent(QMouseEvent* event)
{
    popupClosed_ = false;
    QComboBox::mousePressEvent(event);
}

void ChoiceList::focusOutEvent(QFocusEvent* event)
{
    QComboBox::focusOutEvent(event);
    // Its own open list or another window (a message box) taking the focus is no leaving.
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason || popupOpen_)
        return;
    // Hidden with its group (the device is being reset or switched): the steps are dropped.
    if (!isVisible()) {
        stepping_ = false;
        return;
    }
    commit();
}

void ChoiceList::showPopup()
{
    beforePopup_ = stepping_ ? before_ : currentIndex();
    popupOpen_ = true;
    popupClosed_ = false;
    // The open list may also close by itself (Escape, a click outside it),
    // without hidePopup(): its hiding is watched.
    if (QWidget* popup = view()->window(); popup != window() && !watchedPopup_) {
        popup->installEventFilter(this);
        watchedPopup_ = true;
    }
    QComboBox::showPopup();
}

bool ChoiceList::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide && watched == view()->window() && popupOpen_) {
        popupOpen_ = false;
        popupClosed_ = true;
    }
    return QComboBox::eventFilter(watched, event);
}

void ChoiceList::hidePopup()
{
    // The open list closes first and then reports the item picked in it, if any.
    const bool wasOpen = std::exchange(popupOpen_, false);
    QComboBox::hidePopup();
    popupClosed_ = wasOpen;
}

void ChoiceList::onActivated(int index)
{
    if (!popupOpen_ && !popupClosed_)
        return; // a step on the closed list, committed later
    popupClosed_ = false;
    stepping_ = false;
    if (index >= 0 && index != beforePopup_)
        emit Chosen(index);
}

} // namespace krt::widgets
