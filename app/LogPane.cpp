/*
 * Writes timestamped or plain lines into a plain-text widget, reads them back as a list and saves
 * them to a file. The timestamp uses the locale's short date format with two-letter years widened
 * to four letters and its long time format with zone fields removed. The clock can be replaced and
 * defaults to the current date and time.
 */
#include "app/LogPane.h"

#include "app/TextFile.h"

#include <QPlainTextEdit>

#include <stdexcept>

namespace krt::app {

namespace {

// Rewrites the unquoted fields of a QLocale date/time format: fields of the
// letter `field` are replaced by `replace(run)`.
QString RewriteFields(const QString& format, QChar field, const std::function<QString(qsizetype)>& replace)
{
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        // A quote toggles quoted mode and is copied, so letters inside quoted literal text are
        // left alone.
        if (c == u'\'') {
            quoted = !quoted;
            out += c;
            ++i;
            continue;
        }
        if (quoted || c != field) {
            out += c;
            ++i;
            continue;
        }
        // The whole run of the field letter is counted so that replace sees its length: "yy" has a
        // run of 2.
        qsizetype run = 0;
        while (i + run < format.size() && format[i + run] == field)
            ++run;
        out += replace(run);
        i += run;
    }
    return out;
}

} // namespace

QString LogDateFormat(const QLocale& locale)
{
    // Only a two-letter year becomes four letters, so "d.M.yy" turns into "d.M.yyyy"; other runs
    // are kept.
    return RewriteFields(locale.dateFormat(QLocale::ShortFormat), u'y',
                         [](qsizetype run) { return QString(run == 2 ? 4 : run, u'y'); });
}

QString LogTimeFormat(const QLocale& locale)
{
    const QString withoutZone = RewriteFields(locale.timeFormat(QLocale::LongFormat), u't',
                                              [](qsizetype) { return QString(); });
    // simplified removes the blank left where the zone stood, so "HH:mm:ss t" ends as "HH:mm:ss".
    return withoutZone.simplified();
}

LogPane::LogPane(QPlainTextEdit& memo, Clock clock) : memo_(memo), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTime(); };
}

void LogPane::LogLine(const QString& message)
{
    const QDateTime now = clock_();
    const QLocale locale;
    memo_.appendPlainText(locale.toString(now.date(), LogDateFormat(locale)) + u' '
                          + locale.toString(now.time(), LogTimeFormat(locale)) + u' ' + message);
}

void LogPane::AppendLine(const QString& line)
{
    memo_.appendPlainText(line);
}

void LogPane::Clear()
{
    memo_.clear();
}

QStringList LogPane::Lines() const
{
    const QString text = memo_.toPlainText();
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(u'\n');
    // A final newline would leave an empty last piece, which is not a line.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void LogPane::Save(const QString& path) const
{
    // A file that cannot be written becomes an exception naming the path, for the error report to
    // show.
    if (!WriteTextLines(path, Lines()))
        throw std::runtime_error("Cannot create file \"" + path.toStdString() + "\".");
}

} // namespace krt::app
