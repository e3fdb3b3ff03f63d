#pragma once
// The file dialogs of "Save" and "Load" behind a small interface, so that tests
// answer them without a person.

#include <QString>

class QWidget;

namespace krt::app {

inline constexpr char KrtFileFilter[] = "KRT files (*.krt)";
inline constexpr char KrtDefaultSuffix[] = "krt";

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen path, or an empty one when the user cancelled.
    [[nodiscard]] virtual QString SaveFileName(const QString& directory) = 0;
    [[nodiscard]] virtual QString OpenFileName(const QString& directory) = 0;
};

// QFileDialog: one filter for ".krt" files; the save dialog appends "krt" to a
// name typed without an extension and asks before it replaces a file; the open
// dialog starts with an empty name.
class QtFileDialogs final : public FileDialogs {
public:
    explicit QtFileDialogs(QWidget* parent) : parent_(parent) {}
    [[nodiscard]] QString SaveFileName(const QString& directory) override;
    [[nodiscard]] QString OpenFileName(const QString& directory) override;

private:
    QWidget* parent_;
};

} // namespace krt::app
