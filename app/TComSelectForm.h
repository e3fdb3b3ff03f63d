#pragma once
// The port selection dialog, shown when the port is to be opened without a
// number: the ports 1 to 50 that can be had, what the selected one resolves to
// and why it might not open, whether to keep the choice as the stored port, and
// the USB adapters that no number reaches yet, each of which can be given the
// first free number the main window's port list offers.

#include "serial/PortDiscovery.h"

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;

namespace krt::app {

class TComSelectForm final : public QDialog {
    Q_OBJECT

public:
    // The classic 220 × 131 dialog, made taller for the keep box, the device
    // lines and the adapters; all of it grows with a larger desktop font.
    static constexpr int ClientWidth = 220;
    static constexpr int ClassicClientHeight = 131;
    static constexpr int ClientHeight = 311;

    explicit TComSelectForm(QWidget* parent = nullptr, serial::PortPlaces places = {});

    // The selected entry's text from its fourth character on; nullopt without a selection.
    [[nodiscard]] std::optional<int> ChosenPort() const;
    // The user asked to keep the chosen port as the stored one.
    [[nodiscard]] bool KeepChosenPort() const;
    // Puts the focus on the adapter `linkTarget`'s "Assign" (Enter gives it a
    // number, a second Enter opens it) and ticks "Keep": for a start at which
    // the stored port cannot serve. False when no such adapter is listed.
    bool OfferAdapter(const std::string& linkTarget);

    QFrame* Bevel1;
    QLabel* Label1;
    QLabel* Label2;
    QComboBox* PortsComboBox;
    QPushButton* OkBtn;
    QPushButton* AbortBtn;
    QCheckBox* KeepCheckBox;
    QLabel* DeviceLabel;
    QLabel* ByIdLabel;
    QLabel* StateLabel;
    QLabel* AdaptersLabel;
    QScrollArea* AdaptersArea;

private:
    void fillPorts(int select);
    void fillAdapters();
    void showSelected();
    void assign(const std::string& target);
    // Asks for a serial server's address and gives it a number as assign does.
    void addNetworkPort();

    serial::PortPlaces places_;
    std::vector<serial::PortStatus> ports_; // one per list entry, in list order
    double scale_ = 1.0; // the layout's growth with a desktop font above the default, as the main window's
};

struct PortChoice {
    int number = 0;
    bool keep = false; // store it as the port to open from now on
};

// Asks the user for a port, modally. The choice; nullopt after Cancel, the
// close box, or OK on an empty list. A non-empty `offeredAdapter` is offered
// first (TComSelectForm::OfferAdapter).
[[nodiscard]] std::optional<PortChoice> AskForPort(QWidget* parent, const serial::PortPlaces& places = {},
                                                   const std::string& offeredAdapter = {});
// The chosen number alone. For SerialPort::SetPortChooser.
[[nodiscard]] std::optional<int> ChoosePort(QWidget* parent, const serial::PortPlaces& places = {});

} // namespace krt::app
