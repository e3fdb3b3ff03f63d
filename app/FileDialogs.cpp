#include "app/FileDialogs.h"

#include <QFileDialog>

namespace krt::app {

namespace {

QString Run(QWidget* parent, const QString& directory, QFileDialog::AcceptMode mode)
{
    QFileDialog dialog(parent, QString(), directory, QString::fromLatin1(KrtFileFilter));
    dialog.setAcceptMode(mode);
    if (mode == QFileDialog::AcceptSave) {
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QString::fromLatin1(KrtDefaultSuffix));
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace

QString QtFileDialogs::SaveFileName(const QString& directory)
{
    return Run(parent_, directory, QFileDialog::AcceptSave);
}

QString QtFileDialogs::OpenFileName(const QString& directory)
{
    return Run(parent_, directory, QFileDialog::AcceptOpen);
}

} // namespace krt::app
