#include "app/FileDialogs.h"

#include <QFileDialog>

namespace krt::app {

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
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace krt::app
