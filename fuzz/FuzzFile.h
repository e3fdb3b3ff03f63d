#pragma once
// The readers under test take a path: each input is written to one file in a
// private folder, created once per process and removed at exit. The folder is
// in memory where the system has /dev/shm, so a run is not bound by the disk.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace krt::fuzz {

class ScratchFile {
public:
    explicit ScratchFile(const char* name)
    {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        std::string dir = (base + QStringLiteral("/krt-fuzz-XXXXXX")).toStdString();
        if (!::mkdtemp(dir.data()))
            std::abort();
        dir_ = QString::fromStdString(dir);
        path_ = dir_ + QLatin1Char('/') + QLatin1String(name);
    }
    ~ScratchFile() { QDir(dir_).removeRecursively(); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Replaces the file with exactly these bytes and answers its path.
    const QString& write(const std::uint8_t* data, std::size_t size) const
    {
        QFile file(path_);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        const auto length = static_cast<qint64>(size);
        if (file.write(reinterpret_cast<const char*>(data), length) != length)
            std::abort();
        return path_;
    }

private:
    QString dir_;
    QString path_;
};

} // namespace krt::fuzz
