/*
 * Chooses the working folder at start. It keeps the current folder when that holds the language
 * file or when the shared data lacks it. Otherwise it uses a folder of the user's own under
 * XDG_DATA_HOME or ~/.local/share, created with its ports subfolder and seeded from the shared
 * data. Seeding copies only files the target lacks, keeping their subfolders.
 */
#include "app/StartFolder.h"

#include "app/LanguageTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace krt::app {

namespace {

// Copies what the folder lacks; the user's own changes stay.
void Seed(const QString& from, const QString& to)
{
    QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString source = files.next();
        const QString target = to + u'/' + QDir(from).relativeFilePath(source);
        if (QFileInfo::exists(target))
            continue;
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::copy(source, target);
    }
}

} // namespace

QString ChooseStartFolder(const QString& currentFolder, const QString& sharedData)
{
    // Example: a build tree with the language file stays put; so does any folder when the package
    // data holds no language file, since there would be nothing to seed.
    if (QFileInfo::exists(QDir(currentFolder).filePath(QString::fromLatin1(LanguageFileName))) ||
        !QFileInfo::exists(QDir(sharedData).filePath(QString::fromLatin1(LanguageFileName))))
        return currentFolder;
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    const QString folder = base + QStringLiteral("/krt-zara");
    // If the ports folder cannot be made, nothing is copied, set or changed and the current folder
    // is returned.
    if (!QDir().mkpath(folder + QStringLiteral("/ports")))
        return currentFolder;
    Seed(sharedData, folder);
    if (qEnvironmentVariableIsEmpty("KRT_PORTS_DIR"))
        qputenv("KRT_PORTS_DIR", QFile::encodeName(folder + QStringLiteral("/ports")));
    QDir::setCurrent(folder);
    return folder;
}

} // namespace krt::app
