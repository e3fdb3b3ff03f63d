#include "app/TForm1.h"

#include "widgets/NumEdit.h"

// How the window shows the link's state. Setting a control from here sends
// nothing: the controls' change signals are blocked meanwhile.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>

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

// A list choice is its item index; one outside the list shows no selection.
void Show(QComboBox* combo, int index)
{
    if (index < 0 || index >= combo->count())
        index = -1;
    const QString text = index < 0 ? QString() : combo->itemText(index);
    if (combo->currentIndex() == index && combo->currentText() == text)
        return;
    const QSignalBlocker blocker(combo);
    combo->setCurrentIndex(index);
    combo->setEditText(text);
}

void Show(widgets::NumEdit* edit, int value)
{
    edit->SetValue(value);
}

} // namespace

void TForm1::ConfigChanged()
{
    const config::DeviceConfig& c = link_->Config;
    Show(Label2, c.FirmwareText);
    Show(Label4, c.BaudText);
    Show(Label8, c.Mux);
    Show(Label10, c.AdcMin);
    Show(Label11, c.AdcMax);
    Show(Label13, c.BearingCCW);
    Show(Label14, c.BearingCW);
    Show(Label16, c.PointCountText);
    Show(Label6, c.RadiusText);
    Show(ComboBox3, c.Protocol);
    Show(ComboBox6, c.HostBaud);
    Show(ComboBox4, c.SpeedFunction);
    Show(ComboBox5, c.LowSpeed);
    Show(ComboBox7, c.HighSpeed);
    Show(ComboBox8, c.SpeedAngle);
    Show(NumEdit2, c.Delay);
    Show(NumEdit5, c.AntennaOffset);
    Show(NumEdit6, c.EndStopCCW);
    Show(NumEdit7, c.EndStopCW);
    Show(NumEdit9, c.Tolerance);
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
