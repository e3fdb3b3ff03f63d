/*
 * Picks the folder a file dialog starts in and shows Qt's file dialog for a FileRequest: save or
 * open mode, a starting name and extra sidebar folders, answering with the chosen path or an empty
 * one.
 */
#include "app/FileDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace krt::app {

QString DialogFolder(const QString& lastUsed)
{
    // A remembered folder counts only while it still exists as a directory; the documents location
    // may itself be empty or missing, hence the same check.
    if (!lastUsed.isEmpty() && QFileInfo(lastUsed).isDir())
        return lastUsed;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

QString QtFileDialogs::Ask(const FileRequest& request)
{
    QFileDialog dialog(parent_, QString(), request.directory, request.filter);
    if (request.kind == FileRequest::Kind::Save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(request.defaultSuffix);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // A typed name of a missing file is the caller's to report.
        dialog.setFileMode(QFileDialog::AnyFile);
    }
    if (!request.selected.isEmpty())
        dialog.selectFile(request.selected);
    // Extra places go after the dialog's own sidebar entries, skipping any already listed, so each
    // folder appears once.
    if (!request.places.isEmpty()) {
        QList<QUrl> sidebar = dialog.sidebarUrls();
        for (const QString& place : request.places)
            if (!sidebar.contains(QUrl::fromLocalFile(place)))
                sidebar << QUrl::fromLocalFile(place);
        dialog.setSidebarUrls(sidebar);
    }
    // Both a cancel and an accepted dialog with no selection give an empty string, which callers
    // read as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace krt::app
