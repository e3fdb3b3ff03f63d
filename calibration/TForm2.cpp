#include "calibration/TForm2.h"

#include "widgets/AccessTable.h"
#include "widgets/LayoutScale.h"
#include "widgets/NumEdit.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace krt::calibration {

namespace {

constexpr int ClientWidth = 446;

// Text number and the built-in English text shown when the table has none.
struct Text {
    int number;
    const char* builtIn;
};
constexpr Text Caption{10, "Calibration"};
constexpr Text ExitText{4, "Exit"};
constexpr Text MaximumGroup{48, "Maximum-Values"};
constexpr Text StepTwo{27, "Step2: Move your rotator manually clockwise until it reaches its end-position"};
constexpr Text Prompt{30, "Enter the position of the antenna and confirm with OK"};
constexpr Text MinimumGroup{49, "Minimum-Values"};
constexpr Text StepThree{31, "Step3: Move your rotator manually counterclockwise until it reches its end-position"};
constexpr Text PointsCleared{90, "The calibration clears the controller's %1 extended points."};
constexpr Text BackupKept{91, "What the controller holds now is kept in the history folder."};

template <class W>
W* Named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The main window's face, grown with the desktop's font, grows this layout alike.
double LayoutScale(const QWidget& window)
{
    return std::max(1.0, window.font().pointSizeF() / widgets::DrawnFacePoints);
}

QLabel* Line(QWidget* parent, const char* name, int top)
{
    auto* label = Named(new QLabel(parent), name);
    label->move(5, top);
    return label;
}

using widgets::AccessName;
using By = AccessName::By;

// How a screen reader names the controls: each entry by its prompt line; the
// buttons by their captions.
constexpr AccessName AccessNames[] = {
    {"NumEdit1", By::Caption, "Label2"},
    {"NumEdit2", By::Caption, "Label4"},
};

} // namespace

TForm2::TForm2(Surroundings surroundings) : QWidget(nullptr), s_(std::move(surroundings)), wizard_(s_.link, s_.pause)
{
    buildLayout();
    applyTexts();
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
}

void TForm2::buildLayout()
{
    setObjectName(QStringLiteral("Form2"));
    setFont(s_.mainWindow.font());

    Panel1 = Named(new QFrame(this), "Panel1");
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setGeometry(0, 0, ClientWidth, 36);
    Button1 = Named(new QPushButton(Panel1), "Button1");
    Button1->setGeometry(365, 5, 75, 25);

    const auto step = [this](const char* group, const char* instruction, const char* prompt, const char* entry,
                             const char* ok, QLabel*& instructionLine, QLabel*& promptLine,
                             widgets::NumEdit*& edit, QPushButton*& button) {
        auto* box = Named(new QGroupBox(this), group);
        box->setGeometry(0, 40, ClientWidth, 71);
        instructionLine = Line(box, instruction, 20);
        promptLine = Line(box, prompt, 45);
        // No range: any bearing is taken as it is typed.
        edit = Named(new widgets::NumEdit(box), entry);
        edit->setGeometry(345, 40, 51, 21);
        edit->Reported = s_.reported;
        button = Named(new QPushButton(QStringLiteral("OK"), box), ok);
        button->setGeometry(415, 40, 25, 25);
        QWidget::setTabOrder(edit, button);
        return box;
    };
    GroupBox1 = step("GroupBox1", "Label1", "Label2", "NumEdit1", "Button2", Label1, Label2, NumEdit1, Button2);
    GroupBox2 = step("GroupBox2", "Label3", "Label4", "NumEdit2", "Button3", Label3, Label4, NumEdit2, Button3);
    GroupBox2->hide();
    Label5 = Named(new QLabel(this), "Label5");
    Label5->setGeometry(5, GroupBox1->geometry().bottom() + 5, ClientWidth - 10, 30);
    Label5->setWordWrap(true);
    Label5->hide();
    widgets::ScaleLayout(*this, LayoutScale(*this));
    setFixedSize(widgets::Scaled(ClientWidth, LayoutScale(*this)), GroupBox1->geometry().bottom() + 1);
}

void TForm2::applyTexts()
{
    const auto text = [this](const Text& t) {
        const std::string& table = s_.texts.Text(t.number);
        return QString::fromStdString(table.empty() ? std::string(t.builtIn) : table);
    };
    const auto line = [](QLabel* label, const QString& shown) {
        label->setText(shown);
        label->adjustSize();
    };
    setWindowTitle(text(Caption));
    Button1->setText(text(ExitText));
    GroupBox1->setTitle(text(MaximumGroup));
    line(Label1, text(StepTwo));
    line(Label2, text(Prompt));
    GroupBox2->setTitle(text(MinimumGroup));
    line(Label3, text(StepThree));
    line(Label4, text(Prompt));
    QString note;
    if (clearedPoints_ > 0)
        note = text(PointsCleared).arg(clearedPoints_);
    if (backupKept_)
        note += (note.isEmpty() ? QString() : QStringLiteral(" ")) + text(BackupKept);
    Label5->setText(note);
    Label5->setVisible(!note.isEmpty());
    setFixedSize(widgets::Scaled(ClientWidth, LayoutScale(*this)),
                 (note.isEmpty() ? GroupBox1->geometry() : Label5->geometry()).bottom() + 1);

    widgets::ApplyAccessNames(*this, AccessNames, {}, {});
    // Each entry is told which end it asks for by its step's instruction.
    NumEdit1->setAccessibleDescription(Label1->text());
    NumEdit2->setAccessibleDescription(Label3->text());
    // One step shows at a time: "Exit" and that step's "OK" have a letter each.
    // E is left to the entries, where it starts an exponent.
    for (QAbstractButton* ok : {Button2, Button3}) {
        QAbstractButton* const buttons[] = {Button1, ok};
        widgets::AssignMnemonics(buttons, QStringLiteral("E"));
    }
}

void TForm2::SetClearingNote(int points, bool backupKept)
{
    clearedPoints_ = points;
    backupKept_ = backupKept;
    applyTexts();
}

bool TForm2::event(QEvent* event)
{
    // Every time the window becomes the active one, also after a message box
    // that covered it is dismissed.
    // The axis is taken once, as the window appears: the "Calibration" button
    // has just set it, and a read still running may change it meanwhile.
    if (event->type() == QEvent::Show)
        wizard_.Open(s_.link.AxisNumber);
    if (event->type() == QEvent::WindowActivate)
        FormActivate();
    return QWidget::event(event);
}

void TForm2::FormActivate()
{
    s_.reported([this] {
        move(s_.position());
        GroupBox1->hide();
        GroupBox2->hide();
        NumEdit1->SetValue(0);
        NumEdit2->SetValue(0);
        applyTexts();
        wizard_.Activate();
        GroupBox1->show();
        NumEdit1->setFocus(Qt::TabFocusReason);
    });
}

void TForm2::Button2Click()
{
    s_.reported([this] {
        wizard_.ConfirmMaximum(NumEdit1->IntegerValue());
        GroupBox1->hide();
        GroupBox2->show();
        NumEdit2->setFocus(Qt::TabFocusReason);
    });
}

void TForm2::Button3Click()
{
    s_.reported([this] {
        wizard_.ConfirmMinimum(NumEdit2->IntegerValue(), [this] {
            backToMainWindow();
            if (s_.finished)
                s_.finished();
        });
    });
}

void TForm2::Button1Click()
{
    wizard_.Leave();
    backToMainWindow();
}

void TForm2::closeEvent(QCloseEvent* event)
{
    wizard_.Leave();
    event->ignore(); // the window lives as long as the program; it is only hidden
    backToMainWindow();
}

void TForm2::backToMainWindow()
{
    hide();
    s_.mainWindow.show();
}

} // namespace krt::calibration
