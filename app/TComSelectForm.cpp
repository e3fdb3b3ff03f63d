/*
 * Builds the port dialog at fixed base-unit geometry, then scales it with the desktop font. The
 * combo box lists serial::AvailablePorts, and ports_ holds the status behind each entry in the
 * same order, which lets showSelected describe the selected entry. Below the combo box, a scroll
 * area lists unassigned USB adapters and a network entry. Their buttons call assign, which refills
 * both lists and selects the new number. AskForPort runs the dialog modally and turns OK into a
 * number and a keep flag.
 */
#include "app/TComSelectForm.h"

#include "widgets/LayoutScale.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace krt::app {

namespace {

constexpr int Left = 8;
constexpr int Width = 201;
constexpr int LineHeight = 14;
constexpr int KeepRowHeight = 18;
// The keep row starts where the classic dialog ends, so the info lines begin at 131 + 18 = 149.
constexpr int InfoTop = TComSelectForm::ClassicClientHeight + KeepRowHeight;
// Four info rows (device, by-id, two for the state) and a 20-unit gap for the adapters heading:
// 149 + 56 + 20 = 225. The scroll area then gets 311 - 225 - 8 = 78 units of height.
constexpr int AdapterRowsTop = InfoTop + 4 * LineHeight + 20;
constexpr int AdapterButtonWidth = 50;

// Returns the widget it was given, so creating and naming fit in one expression.
template <class W>
W* Named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text, int left, int top)
{
    auto* label = Named(new QLabel(text, parent), name);
    label->move(left, top);
    // Only the position is given, so adjustSize sizes the label to its text.
    label->adjustSize();
    return label;
}

// A line too long for its place keeps its start and end; the whole text is the
// hint. Wrapped, so that its place keeps its size (and grows with the font).
QLabel* InfoLine(QWidget* parent, const char* name, int top, int lines = 1)
{
    auto* label = Named(new QLabel(parent), name);
    label->setGeometry(Left, top, Width, LineHeight * lines);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

void SetElided(QLabel* label, const QString& text)
{
    // Elision uses the label's width at the time of the call. The constructor fills the labels
    // only after the layout is scaled, so the scaled width counts.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, label->width()));
    label->setToolTip(text);
}

QString Local(const std::string& text)
{
    // The explicit length means the conversion needs no terminating zero in the string.
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QString FileName(const std::string& path)
{
    // Keeps only the last path component, e.g. the by-id link's own name.
    return QFileInfo(Local(path)).fileName();
}

} // namespace

TComSelectForm::TComSelectForm(QWidget* parent, serial::PortPlaces places)
    : QDialog(parent), places_(std::move(places))
{
    setObjectName(QStringLiteral("ComSelectForm"));
    setWindowTitle(QStringLiteral("Select Port"));
    // Fixed border, only the close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The main window's face (its layout was drawn for the same narrow 8-point
    // font), grown with the desktop's font as the main window grows.
    scale_ = widgets::DesktopFontScale(QApplication::font());
    // The face is set on the dialog, so every child created below inherits it.
    QFont face(QStringLiteral("Sans Serif"));
    face.setPointSizeF(widgets::DrawnFacePoints * scale_);
    face.setStyleHint(QFont::SansSerif);
    face.setStretch(QFont::SemiCondensed);
    setFont(face);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);

    Bevel1 = Named(new QFrame(this), "Bevel1");
    Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Bevel1->setGeometry(8, 8, 201, 42);
    Label1 = Label(this, "Label1", QStringLiteral("The configured serial port is not valid."), 18, 14);
    Label2 = Label(this, "Label2", QStringLiteral("Please choose another port."), 18, 30);

    PortsComboBox = Named(new QComboBox(this), "PortsComboBox");
    PortsComboBox->setEditable(false);
    PortsComboBox->setGeometry(8, 64, 201, 21);
    // Named for a screen reader; the line asking for a port labels it, and the
    // selected port's device and state describe it.
    PortsComboBox->setAccessibleName(QStringLiteral("Serial port"));
    Label2->setBuddy(PortsComboBox);

    OkBtn = Named(new QPushButton(QStringLiteral("OK"), this), "OkBtn");
    OkBtn->setGeometry(8, 95, 85, 27);
    OkBtn->setDefault(true);
    AbortBtn = Named(new QPushButton(QStringLiteral("Cancel"), this), "AbortBtn");
    AbortBtn->setGeometry(124, 95, 85, 27);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(AbortBtn, &QPushButton::clicked, this, &QDialog::reject);

    // Below the classic dialog: whether the choice is kept, what the selected
    // entry is, and the adapters that no number reaches (without this a fresh
    // adapter cannot be reached at all).
    KeepCheckBox = Named(new QCheckBox(QStringLiteral("&Keep as my port"), this), "KeepCheckBox");
    KeepCheckBox->setGeometry(Left, ClassicClientHeight, Width, KeepRowHeight - 2);
    DeviceLabel = InfoLine(this, "DeviceLabel", InfoTop);
    ByIdLabel = InfoLine(this, "ByIdLabel", InfoTop + LineHeight);
    StateLabel = InfoLine(this, "StateLabel", InfoTop + 2 * LineHeight, 2);
    AdaptersLabel = Label(this, "AdaptersLabel", QStringLiteral("USB adapters without a port number:"), Left,
                          AdapterRowsTop - 16);
    AdaptersArea = Named(new QScrollArea(this), "AdaptersArea");
    AdaptersArea->setGeometry(Left, AdapterRowsTop, Width, ClientHeight - AdapterRowsTop - 8);
    AdaptersArea->setWidgetResizable(true);
    AdaptersArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AdaptersArea->setFocusPolicy(Qt::NoFocus);

    // Everything placed so far is scaled here; the adapter rows are built later and size
    // themselves with scale_ directly.
    widgets::ScaleLayout(*this, scale_);
    setFixedSize(widgets::Scaled(ClientWidth, scale_), widgets::Scaled(ClientHeight, scale_));

    connect(PortsComboBox, &QComboBox::currentIndexChanged, this, [this] { showSelected(); });
    // 0 asks for no particular number, so fillPorts selects the first usable entry.
    fillPorts(0);
    fillAdapters();
    OkBtn->setFocus();

    // Centred on the screen, not over the main window.
    const QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr)
        move(screen->availableGeometry().center() - rect().center());
}

std::optional<int> TComSelectForm::ChosenPort() const
{
    // -1 is the index of an empty list, or of one with nothing selected.
    if (PortsComboBox->currentIndex() < 0)
        return std::nullopt;
    bool ok = false;
    // mid(3) drops "COM", so "COM7" gives 7. Text that does not parse, or that gives 0 or less,
    // yields nullopt.
    const int number = PortsComboBox->currentText().mid(3).toInt(&ok);
    return ok && number > 0 ? std::optional<int>(number) : std::nullopt;
}

bool TComSelectForm::KeepChosenPort() const
{
    // A tick counts only while the box is enabled. A tick left from an earlier entry above
    // LastOfferedPort, which disables the box, is ignored.
    return KeepCheckBox->isEnabled() && KeepCheckBox->isChecked() && ChosenPort().has_value();
}

void TComSelectForm::fillPorts(int select)
{
    // The ports are enumerated afresh on each fill, so a number just assigned is listed.
    ports_ = serial::AvailablePorts(places_);
    // Clearing and adding would emit currentIndexChanged at each step. Blocked, showSelected runs
    // once at the end instead.
    const QSignalBlocker quiet(PortsComboBox);
    PortsComboBox->clear();
    int index = ports_.empty() ? -1 : 0;
    int firstUsable = -1;
    for (const serial::PortStatus& port : ports_) {
        // A requested number that is not listed leaves the first entry selected.
        if (port.number == select)
            index = PortsComboBox->count();
        if (firstUsable < 0 && serial::Usable(port))
            firstUsable = PortsComboBox->count();
        PortsComboBox->addItem(QString::asprintf("COM%d", port.number));
    }
    // Without a port asked for, the first entry that can be opened: a held or
    // forbidden one is listed to say why, not offered first.
    if (select == 0 && firstUsable >= 0)
        index = firstUsable;
    PortsComboBox->setCurrentIndex(index);
    showSelected();
}

void TComSelectForm::showSelected()
{
    const int index = PortsComboBox->currentIndex();
    // Only a number the main window's port list offers can be stored: the list
    // shows the stored port, and saving takes the number from it.
    const std::optional<int> chosen = ChosenPort();
    // Example: with chosen 60 and a lower LastOfferedPort, the box is disabled and its tooltip
    // names the range that can be kept.
    KeepCheckBox->setEnabled(chosen && *chosen <= serial::LastOfferedPort);
    KeepCheckBox->setToolTip(KeepCheckBox->isEnabled() || !chosen
                                 ? QStringLiteral("Open this port from now on, also at the next start")
                                 : QStringLiteral("Only COM1 to COM%1 can be kept").arg(serial::LastOfferedPort));
    // Only an empty list reaches this branch, since fillPorts selects an entry whenever ports_ has
    // one.
    if (index < 0 || index >= static_cast<int>(ports_.size())) {
        SetElided(DeviceLabel, QStringLiteral("No serial port found"));
        SetElided(ByIdLabel, QString());
        StateLabel->clear();
        PortsComboBox->setAccessibleDescription(QStringLiteral("No serial port found"));
        return;
    }
    const serial::PortStatus& port = ports_[static_cast<std::size_t>(index)];
    SetElided(DeviceLabel, QStringLiteral("Device: ") + Local(port.device));
    SetElided(ByIdLabel, port.byId.empty() ? QString() : QStringLiteral("by-id: ") + FileName(port.byId));
    StateLabel->setText(Local(serial::Explain(port)));
    // The screen reader hears the same device and state text that the labels show, without
    // elision.
    PortsComboBox->setAccessibleDescription(QStringLiteral("Device: ") + Local(port.device) + QStringLiteral(". ") +
                                            StateLabel->text());
}

void TComSelectForm::fillAdapters()
{
    // Has no parent yet; setWidget below reparents it to the scroll area.
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(2, 2, 2, 2);
    column->setSpacing(2);
    // The dialog's own controls come first. Each row's button is appended, and the pairs are
    // chained at the end.
    QList<QWidget*> tabOrder{OkBtn, AbortBtn, PortsComboBox, KeepCheckBox};
    const auto adapters = serial::UnassignedAdapters(places_);
    for (const serial::UsbAdapter& adapter : adapters) {
        auto* row = new QHBoxLayout;
        auto* name = Named(new QLabel(rows), "AdapterLabel");
        const QString full = Local(adapter.device) +
                             (adapter.byId.empty() ? QString() : QStringLiteral("\n") + Local(adapter.byId));
        // Room left beside the button and the margins: 201 - 50 - 24 = 127 units, scaled.
        const int room = widgets::Scaled(Width - AdapterButtonWidth - 24, scale_);
        name->setText(name->fontMetrics().elidedText(FileName(adapter.LinkTarget()), Qt::ElideMiddle, room));
        name->setToolTip(full);
        auto* button = Named(new QPushButton(QStringLiteral("Assign"), rows), "AssignBtn");
        button->setFixedSize(widgets::Scaled(AdapterButtonWidth, scale_), widgets::Scaled(23, scale_));
        button->setAutoDefault(false);
        button->setToolTip(QStringLiteral("Link %1 as the first free port of COM1 to COM%2")
                               .arg(Local(adapter.LinkTarget()))
                               .arg(serial::LastOfferedPort));
        // Captured by value, so a click assigns its own adapter even after the rows are rebuilt.
        const std::string target = adapter.LinkTarget();
        // OfferAdapter finds the button through this property.
        button->setProperty("linkTarget", Local(target));
        connect(button, &QPushButton::clicked, this, [this, target] { assign(target); });
        row->addWidget(name, 1);
        row->addWidget(button);
        column->addLayout(row);
        tabOrder << button;
    }
    if (adapters.empty())
        column->addWidget(Named(new QLabel(QStringLiteral("None"), rows), "AdapterLabel"));
    // A controller behind a serial server (ser2net) gets a number the same way.
    auto* networkRow = new QHBoxLayout;
    auto* networkLabel = Named(new QLabel(QStringLiteral("A port on the network"), rows), "NetworkLabel");
    auto* add = Named(new QPushButton(QStringLiteral("Add…"), rows), "AddNetworkBtn");
    add->setFixedSize(widgets::Scaled(AdapterButtonWidth, scale_), widgets::Scaled(23, scale_));
    add->setAutoDefault(false);
    add->setToolTip(QStringLiteral("Give a serial server's address (rfc2217://HOST:PORT) the first free port of COM1 to "
                                   "COM%1")
                        .arg(serial::LastOfferedPort));
    connect(add, &QPushButton::clicked, this, [this] { addNetworkPort(); });
    networkRow->addWidget(networkLabel, 1);
    networkRow->addWidget(add);
    column->addLayout(networkRow);
    tabOrder << add;
    column->addStretch(1);
    // The old rows may hold the button whose click got us here.
    if (QWidget* old = AdaptersArea->takeWidget())
        old->deleteLater();
    // The old rows were taken out first; setWidget would otherwise destroy them at once, under the
    // button's own click.
    AdaptersArea->setWidget(rows);
    // Starts at 1, chaining each control to the one before it.
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

bool TComSelectForm::OfferAdapter(const std::string& linkTarget)
{
    // Searches all descendants for buttons named "AssignBtn", both the scroll area's own and the
    // rows'.
    for (QPushButton* button : AdaptersArea->findChildren<QPushButton*>(QStringLiteral("AssignBtn"))) {
        if (button->property("linkTarget").toString() != Local(linkTarget))
            continue;
        // Only one default button may answer Enter, so the OK button gives up the role first.
        OkBtn->setDefault(false);
        button->setDefault(true);
        button->setFocus();
        AdaptersArea->ensureWidgetVisible(button);
        KeepCheckBox->setChecked(true);
        return true;
    }
    return false;
}

void TComSelectForm::assign(const std::string& target)
{
    // The main window's port list must be able to show the number given.
    const serial::Assignment result = serial::Assign(target, serial::LastOfferedPort, places_);
    if (!result.ok()) {
        // rfind from position 0 tests only for the prefix.
        const bool full = result.error.rfind("No free port number", 0) == 0;
        QMessageBox::critical(this, windowTitle(),
                              Local(result.error) +
                                  (full ? QStringLiteral(".\nRemove a COM entry there that you no longer use, then "
                                                         "assign again.")
                                        : QStringLiteral(".")));
        return;
    }
    // Selects the number just assigned; fillAdapters then rebuilds the rows from
    // UnassignedAdapters.
    fillPorts(result.comNumber);
    fillAdapters();
    // The new number is selected: Enter now opens it.
    OkBtn->setDefault(true);
    OkBtn->setFocus();
}

void TComSelectForm::addNetworkPort()
{
    QInputDialog ask(this);
    ask.setObjectName(QStringLiteral("NetworkAddressDialog"));
    ask.setWindowTitle(windowTitle());
    ask.setLabelText(QStringLiteral("Address of the serial server\n(rfc2217://HOST:PORT, or tcp://HOST:PORT):"));
    ask.setTextValue(QStringLiteral("rfc2217://"));
    // Cancel or the close box leaves everything as it was.
    if (ask.exec() != QDialog::Accepted)
        return;
    const std::string address = ask.textValue().trimmed().toStdString();
    assign(address.find("://") == std::string::npos ? "rfc2217://" + address : address);
}

std::optional<PortChoice> AskForPort(QWidget* parent, const serial::PortPlaces& places,
                                     const std::string& offeredAdapter)
{
    TComSelectForm form(parent, places);
    if (!offeredAdapter.empty())
        (void)form.OfferAdapter(offeredAdapter);
    if (form.exec() != QDialog::Accepted)
        return std::nullopt;
    const std::optional<int> number = form.ChosenPort();
    // OK on an empty list, or on an entry that gives no number, counts as no choice.
    if (!number)
        return std::nullopt;
    // The keep flag is read while the form still exists, after exec returns.
    return PortChoice{*number, form.KeepChosenPort()};
}

std::optional<int> ChoosePort(QWidget* parent, const serial::PortPlaces& places)
{
    const std::optional<PortChoice> choice = AskForPort(parent, places);
    // The keep flag is dropped; only the number goes to the port.
    return choice ? std::optional<int>(choice->number) : std::nullopt;
}

} // namespace krt::app
