#pragma once
// The port selection dialog, shown when the port is to be opened without a
// number: the ports 1 to 50 that can be had, what the selected one resolves to
// and why it might not open, and the USB adapters that no number reaches yet,
// each of which can be given the first free number.

#include "serial/PortDiscovery.h"

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;

namespace krt::app {

class TComSelectForm final : public QDialog {
    Q_OBJECT

public:
    // The classic 220 × 131 dialog, made taller for the device lines and the adapters.
    static constexpr int ClientWidth = 220;
    static constexpr int ClassicClientHeight = 131;
    static constexpr int ClientHeight = 293;

    explicit TComSelectForm(QWidget* parent = nullptr, serial::PortPlaces places = {});

    // The selected entry's text from its fourth character on; nullopt without a selection.
    [[nodiscard]] std::optional<int> ChosenPort() const;

    QFrame* Bevel1;
    QLabel* Label1;
    QLabel* Label2;
    QComboBox* PortsComboBox;
    QPushButton* OkBtn;
    QPushButton* AbortBtn;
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

    serial::PortPlaces places_;
    std::vector<serial::PortStatus> ports_; // one per list entry, in list order
};

// Asks the user for a port, modally. The chosen number; nullopt after Cancel,
// the close box, or OK on an empty list. For SerialPort::SetPortChooser.
[[nodiscard]] std::optional<int> ChoosePort(QWidget* parent, const serial::PortPlaces& places = {});

} // namespace krt::app
