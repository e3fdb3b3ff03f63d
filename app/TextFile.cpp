/*
 * Reads and writes the tool's text files as ISO-8859-1 bytes. Reading splits the whole file at
 * each LF and drops one CR before it. Writing ends each line with CR LF, follows links, and hands
 * the bytes to config::ReplaceFile.
 */
#include "app/TextFile.h"

#include "config/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

namespace krt::app {

std::optional<QStringList> ReadTextLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;

    QStringList lines;
    qsizetype start = 0;
    // A final LF ends the last line without adding an empty one: "a\r\nb\n" gives "a" and "b". An
    // empty file gives no lines.
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        const qsizetype next = end < 0 ? bytes.size() : end + 1;
        if (end < 0)
            end = bytes.size();
        qsizetype stop = end;
        if (stop > start && bytes[stop - 1] == '\r')
            --stop;
        lines.append(QString::fromLatin1(bytes.constData() + start, stop - start));
        start = next;
    }
    return lines;
}

bool WriteTextLines(const QString& path, const QStringList& lines)
{
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toLatin1();
        bytes += "\r\n";
    }
    // A link is followed, so the file it points to is replaced, not the link.
    QString target = path;
    // Stops after 40 hops, so a loop of links cannot make this run forever.
    for (int hops = 0; hops < 40 && QFileInfo(target).isSymLink(); ++hops)
        target = QFileInfo(target).symLinkTarget();
    return !config::ReplaceFile(QFile::encodeName(target).toStdString(), bytes.toStdString());
}

} // namespace krt::app
