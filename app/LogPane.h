#pragma once
// The log pane: the tool's only log. Each line starts with the date and time
// at which it was written; the pane can be cleared and saved to "KRT-Zara.log".

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>

class QPlainTextEdit;

namespace krt::app {

inline constexpr char LogFileName[] = "KRT-Zara.log";

// The locale's short date with a four-digit year, and its long time without
// the time-zone name: what a desktop shows as date and time (06.12.2026 14:03:07).
[[nodiscard]] QString LogDateFormat(const QLocale& locale);
[[nodiscard]] QString LogTimeFormat(const QLocale& locale);

class LogPane {
public:
    using Clock = std::function<QDateTime()>;

    // An empty clock reads the system clock.
    LogPane(QPlainTextEdit& memo, Clock clock);

    // Appends date, a blank, time, a blank and the message, in the default locale.
    void LogLine(const QString& message);
    // Appends the line as it is, without date and time.
    void AppendLine(const QString& line);
    void Clear();
    // The lines the pane shows; an empty pane has none.
    [[nodiscard]] QStringList Lines() const;
    // Replaces the file with the pane's lines. Throws std::runtime_error when
    // the file cannot be written; the pane keeps its lines.
    void Save(const QString& path) const;

private:
    QPlainTextEdit& memo_;
    Clock clock_;
};

} // namespace krt::app
