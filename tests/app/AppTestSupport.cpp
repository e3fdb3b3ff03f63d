/*
 * Gives all window tests one QApplication for the whole run, registered as a gtest global
 * environment. Each AppTest gets a sandbox: SetUp makes a fresh temporary folder the working
 * folder and points KRT_PORTS_DIR at a folder of dangling COM links, and TearDown restores both.
 * makeWindow builds a TForm1 whose boxes go to the fixture's recorder and loads the bootloader
 * library from the built library's folder unless the caller supplies one.
 */
#include "AppTestSupport.h"

#include "firmware/LibraryPath.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

namespace krt::app::test {

namespace {

// One QApplication for the whole test program (gtest_main owns main()).
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before the application exists, so every test formats numbers and texts the same way
        // whatever the machine's locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps references to argc and argv, so both live in the environment as long as
    // app_ does; argv ends with the null entry it needs.
    int argc_ = 1;
    char name_[16] = "krt_app_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Runs during static initialisation, before gtest_main starts any test; gtest takes ownership of
// the environment.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

void AppTest::SetUp()
{
    ASSERT_TRUE(folder_.isValid());
    previousFolder_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder_.path()));
    // qgetenv gives a null array when the variable is unset, which lets TearDown tell "unset it"
    // from "put the old value back".
    previousPortsDir_ = qgetenv("KRT_PORTS_DIR");
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("ports")));
    // COM1 to COM32 become links to files that never exist, so opening any of them fails.
    for (int n = 1; n <= 32; ++n)
        ASSERT_TRUE(QFile::link(path(QStringLiteral("missing/tty%1").arg(n)),
                                path(QStringLiteral("ports/COM%1").arg(n))));
    qputenv("KRT_PORTS_DIR", path(QStringLiteral("ports")).toLocal8Bit());
}

void AppTest::TearDown()
{
    QDir::setCurrent(previousFolder_);
    if (previousPortsDir_.isNull())
        qunsetenv("KRT_PORTS_DIR");
    else
        qputenv("KRT_PORTS_DIR", previousPortsDir_);
}

void AppTest::writeFile(const QString& name, const QByteArray& bytes) const
{
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray AppTest::readFile(const QString& name) const
{
    QFile file(path(name));
    // An unreadable file gives the marker text rather than an empty array, so a test expecting
    // empty content still fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool AppTest::exists(const QString& name) const
{
    return QFileInfo::exists(path(name));
}

std::unique_ptr<TForm1> AppTest::makeWindow(TForm1::Services services)
{
    // Always replaced, so every box is answered and recorded by the fixture, whatever dialogs the
    // caller passed.
    services.dialogs = &dialogs;
    // The bootloader library of this build, as the program finds it beside itself.
    if (!services.library)
        services.library = BootloaderLibrary::Load(QFileInfo(QString::fromUtf8(KRT_BOOTLOADER_LIBRARY)).absolutePath().toStdString());
    return std::make_unique<TForm1>(std::move(services));
}

namespace {
// Taken before any test changes the working folder: a build that shares its
// compiler cache names this file relative to the build folder.
const QString DataDirectoryAtStart =
    QFileInfo(QString::fromUtf8(__FILE__)).dir().absoluteFilePath(QStringLiteral("../../data"));
} // namespace

QString DataDirectory()
{
    return DataDirectoryAtStart;
}

QByteArray Crlf(const QStringList& lines)
{
    QByteArray bytes;
    // Characters outside Latin-1 become '?' on conversion; an empty list gives an empty array.
    for (const QString& line : lines)
        bytes += line.toLatin1() + "\r\n";
    return bytes;
}

QString Caption(const QWidget* w)
{
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    if (auto* group = qobject_cast<const QGroupBox*>(w))
        return group->title();
    if (auto* edit = qobject_cast<const QLineEdit*>(w))
        return edit->text();
    if (auto* memo = qobject_cast<const QPlainTextEdit*>(w))
        return memo->toPlainText();
    if (auto* combo = qobject_cast<const QComboBox*>(w))
        return combo->currentText();
    // Any other widget, and a null pointer (qobject_cast of null is null), gives an empty string.
    return {};
}

} // namespace krt::app::test
