#pragma once
// Shared pieces of the window tests: a temporary working folder per test, a
// dialogs recorder that answers every box, and file helpers.

#include "app/TForm1.h"
#include "protocol/Seams.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace krt::app::test {

class RecordingDialogs final : public protocol::Dialogs {
public:
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowInfo(const std::string& text) override { infos.push_back(text); }
    bool Confirm(const std::string& text) override {
        questions.push_back(text);
        return answerYes;
    }
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    std::vector<std::string> questions;
    bool answerYes = false;
};

// Every test runs in a fresh temporary folder, with a ports folder whose COM
// entries point nowhere, so no test reaches a real serial device.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] QString path(const QString& name) const { return folder_.filePath(name); }
    void writeFile(const QString& name, const QByteArray& bytes) const;
    [[nodiscard]] QByteArray readFile(const QString& name) const;
    [[nodiscard]] bool exists(const QString& name) const;

    // The window, answering its boxes through `dialogs`.
    [[nodiscard]] std::unique_ptr<TForm1> makeWindow(TForm1::Services services = {});

    RecordingDialogs dialogs;

private:
    QTemporaryDir folder_;
    QString previousFolder_;
    QByteArray previousPortsDir_;
};

// The lines as a file of the window's own writes them, each ended by CR LF.
[[nodiscard]] QByteArray Crlf(const QStringList& lines);

// What a control shows: a label's, button's (without its mnemonic's "&") or
// group's caption, an entry's text.
[[nodiscard]] QString Caption(const QWidget* control);

// The shipped data files.
[[nodiscard]] QString DataDirectory();

} // namespace krt::app::test
