#include "app/TForm1.h"
#include "app/ValueColour.h"

#include "serial/PortDiscovery.h"
#include "widgets/AccessTable.h"
#include "widgets/ChoiceList.h"
#include "widgets/LayoutScale.h"
#include "widgets/NumEdit.h"

// The window's controls in their fixed pixel layout, with their built-in
// English captions, hints and tab order.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>

namespace krt::app {

namespace {

constexpr int ClientWidth = 406;
constexpr int ComboHeight = 21;
constexpr int EditLeft = 145;
constexpr int EditWidth = 50;
constexpr int EditHeight = 21;
constexpr int RowLabelLeft = 5;
constexpr int RowLabelDrop = 4; // a label beside an entry sits this much lower, level with its text
constexpr int StatusHeight = 20;

template <class W>
W* Named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Values are blue, as readable on the theme's background as on a light one.
void MakeBlue(QWidget* widget, QPalette::ColorRole role)
{
    QPalette palette = widget->palette();
    const QPalette::ColorRole background = role == QPalette::Text ? QPalette::Base : QPalette::Window;
    palette.setColor(role, ReadableBlue(palette.color(background)));
    widget->setPalette(palette);
}

QLabel* Label(QWidget* parent, const char* name, const char* text, int left, int top, bool blue = false)
{
    auto* label = Named(new QLabel(QString::fromUtf8(text), parent), name);
    label->move(left, top);
    label->adjustSize();
    if (blue)
        MakeBlue(label, QPalette::WindowText);
    return label;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text, int left, int top, int width = 75,
                    int height = 25)
{
    auto* button = Named(new QPushButton(QString::fromUtf8(text), parent), name);
    button->setGeometry(left, top, width, height);
    return button;
}

enum class Typing { Allowed, SelectionOnly };

QComboBox* Combo(QWidget* parent, const char* name, const QStringList& items, const char* hint, int left,
                 int top, int width, Typing typing = Typing::SelectionOnly)
{
    // The parameter lists only offer their items: a typed text would be no valid
    // value to send, and their choice counts once it is committed. The port and
    // language boxes take typed entries and check them.
    auto* combo = Named(typing == Typing::Allowed ? new QComboBox(parent) : new widgets::ChoiceList(parent), name);
    if (typing == Typing::Allowed) {
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        // No inline completion: every typed character is a change of its own ("E" is not "EN").
        combo->setCompleter(nullptr);
    }
    combo->addItems(items);
    combo->setCurrentIndex(-1);
    combo->setToolTip(QString::fromUtf8(hint));
    combo->setGeometry(left, top, width, ComboHeight);
    return combo;
}

widgets::NumEdit* NumEdit(QWidget* parent, const char* name, int minimum, int maximum, const char* hint, int top)
{
    auto* edit = Named(new widgets::NumEdit(parent), name);
    // The maximum first, so that a minimum below 0 is never above it.
    edit->SetMaxValue(maximum);
    edit->SetMinValue(minimum);
    edit->setToolTip(QString::fromUtf8(hint));
    edit->setGeometry(EditLeft, top, EditWidth, EditHeight);
    return edit;
}

QGroupBox* Group(QWidget* parent, const char* name, const char* title, int left, int top, int width, int height)
{
    auto* group = Named(new QGroupBox(QString::fromUtf8(title), parent), name);
    group->setGeometry(left, top, width, height);
    // Opaque, so that the holders lying under a group are never seen.
    group->setAutoFillBackground(true);
    return group;
}

// The port list's drop-down says what its entry 0 does; the box itself, and
// the number taken from it, stay "0".
class PortItemDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override
    {
        return value.toString() == u"0" ? QString::fromUtf8(ChoosePortItemText)
                                         : QStyledItemDelegate::displayText(value, locale);
    }
};

QStringList Numbers(int first, int last)
{
    QStringList items;
    for (int n = first; n <= last; ++n)
        items << QString::number(n);
    return items;
}

} // namespace

void TForm1::buildLayout()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(WindowCaption));
    // The desktop's font: the fixed layout was drawn for an 8-point face beside
    // a 9-point desktop, and grows with a larger one as a whole.
    scale_ = widgets::DesktopFontScale(QApplication::font());
    QFont font = QApplication::font();
    font.setPointSizeF(widgets::DrawnFacePoints * scale_);
    font.setStyleHint(QFont::SansSerif);
    // A condensed cut of the desktop's sans-serif, where one is installed,
    // keeps the captions clear of the boxes beside them.
    font.setStretch(QFont::SemiCondensed);
    setFont(font);

    // The holders come first so that the group and the panel lie over them.
    Label8 = Label(this, "Label8", "Mux", 95, 0, true);
    Label16 = Label(this, "Label16", "0", 130, 45, true);

    GroupBox1 = Group(this, "GroupBox1", "Info", 0, 0, ClientWidth, 36);
    Label1 = Label(GroupBox1, "Label1", "Firmware:", 5, 15);
    Label2 = Label(GroupBox1, "Label2", "Firmware", 55, 15, true);
    Label3 = Label(GroupBox1, "Label3", "Baudrate:", 110, 15);
    Label4 = Label(GroupBox1, "Label4", "Baudrate", 160, 15, true);
    Button11 = Button(GroupBox1, "Button11", "Compile", 325, 6);
    ProgressBar1 = Named(new QProgressBar(GroupBox1), "ProgressBar1");
    ProgressBar1->setGeometry(215, 13, 105, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->hide();

    Panel1 = Named(new QFrame(this), "Panel1");
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setGeometry(0, 40, ClientWidth, 66);
    Panel1->setAutoFillBackground(true);
    Button2 = Button(Panel1, "Button2", "Read KRT", 5, 5);
    Button3 = Button(Panel1, "Button3", "Default", 85, 5);
    Button4 = Button(Panel1, "Button4", "Help", 245, 5);
    Button7 = Button(Panel1, "Button7", "Exit", 325, 5);
    Button8 = Button(Panel1, "Button8", "Calibration", 5, 35);
    Button5 = Button(Panel1, "Button5", "Save", 245, 35);
    Button6 = Button(Panel1, "Button6", "Load", 325, 35);
    Button1 = Button(this, "Button1", "Firmware", 165, 45);

    GroupBox5 = Group(this, "GroupBox5", "Configuration", 0, 110, ClientWidth, 46);
    Label17 = Label(GroupBox5, "Label17", "COM:", 5, 20);
    // 0 first: picking it asks which of the machine's ports to use, as typing 0 does.
    ComboBox1 = Combo(GroupBox5, "ComboBox1", Numbers(0, serial::LastOfferedPort), "1..32", 35, 15, 41,
                      Typing::Allowed);
    ComboBox1->setItemDelegate(new PortItemDelegate(ComboBox1));
    ComboBox1->setItemData(0, QStringLiteral("Choose one of the ports on this machine"), Qt::ToolTipRole);
    // Wide enough for "0 (choose…)" however narrow the box is, beside the
    // scroll bar that the list of 33 entries always has.
    QAbstractItemView* const portView = ComboBox1->view();
    portView->setMinimumWidth(portView->sizeHintForColumn(0) + 2 * portView->frameWidth() +
                              portView->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                             portView->verticalScrollBar()));
    Label18 = Label(GroupBox5, "Label18", "Language:", 80, 20);
    ComboBox2 = Combo(GroupBox5, "ComboBox2", {"EN", "DE"}, "EN - DE", 135, 15, 41, Typing::Allowed);
    // Alt+letter in the two boxes that take typing is for the buttons' letters, never typed.
    widgets::KeepAltKeysFromTyping(ComboBox1);
    widgets::KeepAltKeysFromTyping(ComboBox2);
    Label19 = Label(GroupBox5, "Label19", "Protocol:", 180, 20);
    // 70 rather than 65 wide, or the box cuts "GS232B"; the rate moves right
    // into the room the row had left, ending level with the buttons above.
    ComboBox3 = Combo(GroupBox5, "ComboBox3", {"GS232A", "GS232B", "DCU1"}, "GS232A - GS232B - DCU1", 225, 15, 70);
    Label52 = Label(GroupBox5, "Label52", "Baudrate:", 295, 20);
    // The developer build also offers the rates the firmware update runs at.
    ComboBox6 = Combo(GroupBox5, "ComboBox6",
                      DeveloperMode ? QStringList{"4800", "9600", "19200", "38400"} : QStringList{"4800", "9600"},
                      "4800 - 9600", 345, 15, 55);

    GroupBox2 = Group(this, "GroupBox2", "Calibration-data axis", 0, 160, ClientWidth, 41);
    Label7 = Label(GroupBox2, "Label7", "ADC-Data:", 5, 20);
    Label10 = Label(GroupBox2, "Label10", "min", 65, 20, true);
    Label11 = Label(GroupBox2, "Label11", "max", 90, 20, true);
    Label12 = Label(GroupBox2, "Label12", "Bearings:", 135, 20);
    Label13 = Label(GroupBox2, "Label13", "0", 185, 20, true);
    Label14 = Label(GroupBox2, "Label14", "0", 215, 20, true);
    Label5 = Label(GroupBox2, "Label5", "Radius:", 250, 20);
    Label6 = Label(GroupBox2, "Label6", "max", 295, 20, true);

    GroupBox4 = Group(this, "GroupBox4", "Configuration axis", 0, 205, 201, 121);
    Label34 = Label(GroupBox4, "Label34", "Delay before move:", RowLabelLeft, 15 + RowLabelDrop);
    NumEdit2 = NumEdit(GroupBox4, "NumEdit2", 0, 5000, "0..5000 ms", 15);
    Label37 = Label(GroupBox4, "Label37", "Antenna-offset:", RowLabelLeft, 35 + RowLabelDrop);
    NumEdit5 = NumEdit(GroupBox4, "NumEdit5", -180, 180, "-180°..+180°", 35);
    Label38 = Label(GroupBox4, "Label38", "Endstop CCW/DWN:", RowLabelLeft, 55 + RowLabelDrop);
    NumEdit6 = NumEdit(GroupBox4, "NumEdit6", 0, 179, "0°..179° relative to endstop", 55);
    Label39 = Label(GroupBox4, "Label39", "Endstop CW/UP:", RowLabelLeft, 75 + RowLabelDrop);
    NumEdit7 = NumEdit(GroupBox4, "NumEdit7", 0, 179, "0°..179° relative to endstop", 75);
    Label41 = Label(GroupBox4, "Label41", "Tolerance:", RowLabelLeft, 95 + RowLabelDrop);
    NumEdit9 = NumEdit(GroupBox4, "NumEdit9", 0, 10, "0°..10°", 95);

    GroupBox7 = Group(this, "GroupBox7", "Configuration speed", 205, 205, 201, 121);
    Label32 = Label(GroupBox7, "Label32", "Speed function", RowLabelLeft, 17 + RowLabelDrop);
    ComboBox4 = Combo(GroupBox7, "ComboBox4", {"none", "Yaesu/Kenpro", "Create"}, "none - Yaesu/Kenpro - Create",
                      100, 17, 95);
    Label33 = Label(GroupBox7, "Label33", "low-speed ", RowLabelLeft, 42 + RowLabelDrop);
    ComboBox5 = Combo(GroupBox7, "ComboBox5", Numbers(1, 4), "1-2-3-4", 125, 42, 70);
    Label35 = Label(GroupBox7, "Label35", "high-speed", RowLabelLeft, 67 + RowLabelDrop);
    ComboBox7 = Combo(GroupBox7, "ComboBox7", Numbers(1, 4), "1-2-3-4", 125, 67, 70);
    Label9 = Label(GroupBox7, "Label9", "Speed angle", RowLabelLeft, 92 + RowLabelDrop);
    ComboBox8 = Combo(GroupBox7, "ComboBox8", {"0", "10", "20", "30"}, "0-10-20-30", 125, 92, 70);

    Memo1 = Named(new QPlainTextEdit(this), "Memo1");
    Memo1->setGeometry(0, 330, ClientWidth, 76);
    Memo1->setToolTip(QStringLiteral("log"));
    // Tab moves on along the tab order instead of typing into the log.
    Memo1->setTabChangesFocus(true);
    MakeBlue(Memo1, QPalette::Text);
    Button14 = Button(this, "Button14", "X", 385, 335, 20, 20);
    Button14->setToolTip(QStringLiteral("clear log"));
    Button15 = Button(this, "Button15", "S", 385, 355, 20, 25);
    Button15->setToolTip(QStringLiteral("save log"));

    Memo2 = Named(new QPlainTextEdit(QStringLiteral("Memo2"), this), "Memo2");
    Memo2->setGeometry(0, 410, ClientWidth, 81);
    Memo2->setTabChangesFocus(true);

    // The outcome of the last action in words, under everything else.
    StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    const int statusTop = (DeveloperMode ? Memo2->geometry().bottom() : Memo1->geometry().bottom()) + 1;
    StatusBar1->setGeometry(0, statusTop, ClientWidth, StatusHeight);

    widgets::ScaleLayout(*this, scale_);
    // The window is as high as its visible controls reach.
    setFixedSize(widgets::Scaled(ClientWidth, scale_), StatusBar1->geometry().bottom() + 1);
    buildTabOrder();
    applyAccessNames();
}

namespace {

using widgets::AccessName;
using By = AccessName::By;

// How a screen reader names each control of the window: by its caption where
// it has one, so the name follows the language, else by words of its own.
// A control that takes the focus and is missing here has no name.
constexpr AccessName AccessNames[] = {
    {"Label2", By::Value, "Label1"},
    {"Label4", By::Value, "Label3"},
    {"Label10", By::Value, "Label7", MinimumText, "minimum"},
    {"Label11", By::Value, "Label7", MaximumText, "maximum"},
    {"Label13", By::Value, "Label12", CcwEndText, "counter-clockwise end"},
    {"Label14", By::Value, "Label12", CwEndText, "clockwise end"},
    {"Label6", By::Value, "Label5"},
    {"ComboBox1", By::Caption, "Label17"},
    {"ComboBox2", By::Caption, "Label18"},
    {"ComboBox3", By::Caption, "Label19"},
    {"ComboBox6", By::Caption, "Label52"},
    {"NumEdit2", By::Caption, "Label34", -1, nullptr, true},
    {"NumEdit5", By::Caption, "Label37", -1, nullptr, true},
    {"NumEdit6", By::Caption, "Label38", -1, nullptr, true},
    {"NumEdit7", By::Caption, "Label39", -1, nullptr, true},
    {"NumEdit9", By::Caption, "Label41", -1, nullptr, true},
    {"ComboBox4", By::Caption, "Label32"},
    {"ComboBox5", By::Caption, "Label33"},
    {"ComboBox7", By::Caption, "Label35"},
    {"ComboBox8", By::Caption, "Label9"},
    {"Memo1", By::Words, nullptr, LogText, "Log"},
    {"Button14", By::Words, nullptr, ClearLogText, "Clear log"},
    {"Button15", By::Words, nullptr, SaveLogText, "Save log"},
    {"Memo2", By::Words, nullptr, -1, "Compiler log"},
};

} // namespace

widgets::TextLookup TForm1::textLookup() const
{
    return [this](int number, const char* builtIn) {
        const std::string& text = texts_.Text(number);
        return text.empty() ? QString::fromUtf8(builtIn ? builtIn : "") : QString::fromStdString(text);
    };
}

void TForm1::applyAccessNames()
{
    const widgets::TextLookup text = textLookup();
    const widgets::RangeWords range{text(RangeToText, "to"), text(DegreesText, "degrees"),
                                    text(MillisecondsText, "milliseconds")};
    widgets::ApplyAccessNames(*this, AccessNames, text, range);
    // Alt+letter for the eight buttons (and "Compile"); E is left to the
    // number entries, where it starts an exponent.
    QAbstractButton* const buttons[] = {Button2, Button3, Button4, Button7, Button8, Button5, Button6, Button1, Button11};
    widgets::AssignMnemonics(buttons, QStringLiteral("E"));
}

void TForm1::buildTabOrder()
{
    // The read-only values take the focus too, so that a screen reader's user
    // reaches them with Tab: they are read by their captions.
    for (QLabel* value : {Label2, Label4, Label10, Label11, Label13, Label14, Label6}) {
        value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        value->setFocusPolicy(Qt::TabFocus);
    }
    QWidget* const chain[] = {
        Memo1,     Label2,    Label4,    Button11,  Button1,   Button2,   Button3,   Button4,
        Button7,   Button8,   Button5,   Button6,   Label10,   Label11,   Label13,   Label14,
        Label6,    ComboBox1, ComboBox2, ComboBox3, ComboBox6, NumEdit2,  NumEdit5,  NumEdit6,
        NumEdit7,  NumEdit9,  ComboBox4, ComboBox5, ComboBox7, ComboBox8, Button14,  Button15,
        Memo2,
    };
    for (std::size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

} // namespace krt::app
