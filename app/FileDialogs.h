#pragma once
// The file dialogs of the window behind a small interface, so that tests
// answer them without a person.

#include <QString>
#include <QStringList>

class QWidget;

namespace krt::app {

inline constexpr char KrtFileFilter[] = "KRT files (*.krt)";
inline constexpr char KrtDefaultSuffix[] = "krt";
inline constexpr char AcyFileFilter[] = "ACY files (*.acy)";
inline constexpr char HexFileFilter[] = "HEX files (*.hex)";

struct FileRequest {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    QString directory;
    QString filter;
    QString defaultSuffix; // appended to a name typed without one (save only)
    QString selected;      // the name the dialog starts with
    QStringList places;    // folders offered beside the usual ones (the backups of the history folder)
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen path, or an empty one when the user cancelled. A save dialog
    // asks before it replaces a file.
    [[nodiscard]] virtual QString Ask(const FileRequest& request) = 0;

    // ".krt" files: the save dialog appends "krt"; the open dialog starts with an empty name.
    [[nodiscard]] QString SaveFileName(const QString& directory)
    {
        return Ask({FileRequest::Kind::Save, directory, QString::fromLatin1(KrtFileFilter),
                    QString::fromLatin1(KrtDefaultSuffix), {}, {}});
    }
    [[nodiscard]] QString OpenFileName(const QString& directory, const QStringList& places = {})
    {
        return Ask({FileRequest::Kind::Open, directory, QString::fromLatin1(KrtFileFilter), {}, {}, places});
    }
};

// Where a file dialog starts: the folder a file was chosen in last, else the
// user's documents folder, else the home folder; never the program's own
// (hidden) folder.
[[nodiscard]] QString DialogFolder(const QString& lastUsed);

class QtFileDialogs final : public FileDialogs {
public:
    explicit QtFileDialogs(QWidget* parent) : parent_(parent) {}
    [[nodiscard]] QString Ask(const FileRequest& request) override;

private:
    QWidget* parent_;
};

} // namespace krt::app
