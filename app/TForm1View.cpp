#include "app/TForm1.h"

#include "widgets/ChoiceList.h"
#include "widgets/NumEdit.h"

// How the window shows the link's state. Setting a control from here sends
// nothing: the controls' change signals are blocked meanwhile.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>

#include <utility>
#include <QStatusBar>

namespace krt::app {

namespace {

void Show(QLabel* label, const std::string& text)
{
    const QString shown = QString::fromStdString(text);
    if (label->text() == shown)
        return;
    label->setText(shown);
    label->adjustSize();
}

// The text the window last put into an entry, to tell the user's own text from it.
constexpr char ShownText[] = "krtShownText";

// An entry the user is typing in: it holds the focus of the window (also while
// another window is active) and the user typed into it since it was last shown,
// or its text is not the one last shown there (a value the entry just pulled
// back to a bound). A reply never replaces that text, also when the user typed
// the very value shown; the entry sends what it holds when the user leaves it.
bool BeingEdited(QWidget* focus, QLineEdit* edit)
{
    if (!edit || focus != edit)
        return false;
    if (edit->isModified())
        return true;
    const QVariant shown = edit->property(ShownText);
    return shown.isValid() && edit->text() != shown.toString();
}

void RememberShown(QLineEdit* edit)
{
    edit->setProperty(ShownText, edit->text());
    edit->setModified(false);
}

// The value the controller last reported for an entry or the entry last wrote
// to it; 0, as the entry shows it, until then.
constexpr char ShownValue[] = "krtShownValue";

int ShownValueOf(const widgets::NumEdit* edit)
{
    return edit->property(ShownValue).toInt();
}

void RememberValue(widgets::NumEdit* edit, int value)
{
    edit->setProperty(ShownValue, value);
}

// A list choice is its item index; one outside the list shows no selection.
void Show(QWidget* focus, QComboBox* combo, int index)
{
    QLineEdit* edit = combo->isEditable() ? combo->lineEdit() : nullptr;
    if (BeingEdited(focus == combo ? edit : focus, edit))
        return;
    // Nor an item the user is stepping to in a closed list, not committed yet.
    if (const auto* list = qobject_cast<const widgets::ChoiceList*>(combo); list && list->Stepping())
        return;
    if (index < 0 || index >= combo->count())
        index = -1;
    const QString text = index < 0 ? QString() : combo->itemText(index);
    if (combo->currentIndex() == index && combo->currentText() == text)
        return;
    const QSignalBlocker blocker(combo);
    combo->setCurrentIndex(index);
    combo->setEditText(text);
    if (edit)
        RememberShown(edit);
}

void Show(QWidget* focus, widgets::NumEdit* edit, int value)
{
    // What the controller holds now, also under the user's own text: leaving
    // the entry then writes that text when it differs from it.
    RememberValue(edit, value);
    if (BeingEdited(focus, edit))
        return;
    edit->SetValue(value);
    RememberShown(edit);
}

} // namespace

void TForm1::ConfigChanged()
{
    const config::DeviceConfig& c = link_->Config;
    QWidget* const focus = focusWidget();
    Show(Label2, c.FirmwareText);
    Show(Label4, c.BaudText);
    Show(Label8, c.Mux);
    Show(Label10, c.AdcMin);
    Show(Label11, c.AdcMax);
    Show(Label13, c.BearingCCW);
    Show(Label14, c.BearingCW);
    Show(Label16, c.PointCountText);
    Show(Label6, c.RadiusText);
    Show(focus, ComboBox3, c.Protocol);
    Show(focus, ComboBox6, c.HostBaud);
    Show(focus, ComboBox4, c.SpeedFunction);
    Show(focus, ComboBox5, c.LowSpeed);
    Show(focus, ComboBox7, c.HighSpeed);
    Show(focus, ComboBox8, c.SpeedAngle);
    Show(focus, NumEdit2, c.Delay);
    Show(focus, NumEdit5, c.AntennaOffset);
    Show(focus, NumEdit6, c.EndStopCCW);
    Show(focus, NumEdit7, c.EndStopCW);
    Show(focus, NumEdit9, c.Tolerance);
    applyAccessNames(); // the values' names hold what they show
}

void TForm1::entryLeft(widgets::NumEdit* edit, int parameter)
{
    const int value = edit->IntegerValue();
    if (value == ShownValueOf(edit))
        return;
    link_->ParameterChanged(parameter, value);
    RememberValue(edit, value);
    sayWritten(edit, QString::number(value));
}

void TForm1::SetStatus(const QString& line)
{
    StatusBar1->showMessage(line);
    // Assistive technology hears of a new line through the name's change.
    StatusBar1->setAccessibleName(line);
}

void TForm1::sayWritten(const QWidget* control, const QString& value)
{
    SetStatus(textLookup()(WrittenText, "Written: ") + control->accessibleName() + QStringLiteral(" = ") + value);
}

void TForm1::sayReadOutcome()
{
    const bool finished = link_->ReadComplete;
    if (finished && !readFinishedSaid_) {
        const widgets::TextLookup text = textLookup();
        const config::DeviceConfig& c = link_->Config;
        if (std::exchange(defaultsAsked_, false))
            SetStatus(text(DefaultsDoneText, "Factory defaults restored"));
        else
            SetStatus(text(ReadDoneText, "Read finished: firmware ") + QString::fromStdString(c.FirmwareText) +
                      text(ReadRateText, ", baud rate ") + QString::fromStdString(c.BaudText));
    }
    readFinishedSaid_ = finished;
}

void TForm1::SetGroupsVisible(bool visible)
{
    for (QGroupBox* group : {GroupBox4, GroupBox5, GroupBox2, GroupBox7})
        group->setVisible(visible);
}

void TForm1::SetSpeedControlsVisible(bool lowAndHigh, bool angle)
{
    for (QWidget* control : {static_cast<QWidget*>(Label33), static_cast<QWidget*>(ComboBox5),
                             static_cast<QWidget*>(Label35), static_cast<QWidget*>(ComboBox7)})
        control->setVisible(lowAndHigh);
    Label9->setVisible(angle);
    ComboBox8->setVisible(angle);
}

void TForm1::Repaint()
{
    repaint();
}

} // namespace krt::app
