// Loading libAVRootloader.so: where it is looked for, and why it is missing
// when it cannot be loaded from any of those places.
#include "app/BootloaderLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace krt::app::test {
namespace {

// Something named like the library that the loader refuses.
void WriteBrokenLibrary(const QString& path)
{
    // 200 'x' bytes carry no ELF header, so dlopen rejects the file as invalid rather than
    // reporting it missing.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(200, 'x'));
}

TEST(BootloaderLibrary, IsLookedForBesideTheProgramThenOnTheLibraryPath)
{
    // The three folders derived from the given one, in this order, then the bare name, which
    // dlopen resolves through the system library path.
    EXPECT_EQ(BootloaderLibraryPlaces("/opt/krt/bin"),
              (std::vector<std::string>{"/opt/krt/bin/libAVRootloader.so", "/opt/krt/bin/../lib/krt-zara/libAVRootloader.so",
                                        "/opt/krt/bin/../firmware/libAVRootloader.so", "libAVRootloader.so"}));
}

TEST(BootloaderLibrary, ThatCannotBeLoadedTellsTheReasonOfEveryAttemptInOrder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string broken = folder.filePath(QStringLiteral("libAVRootloader.so")).toStdString();
    const std::string missing = folder.filePath(QStringLiteral("nothing/libAVRootloader.so")).toStdString();
    // A bare name the test expects no library path to hold, so its attempt fails as not found.
    const std::string unknownName = "libKrtZaraNoSuchLibrary.so";
    WriteBrokenLibrary(QString::fromStdString(broken));

    struct Case {
        const char* name;
        std::vector<std::string> places;
        std::vector<std::string> reasons; // each in the error, in this order
    } const cases[] = {
        {"broken beside the program, then nothing anywhere", {broken, missing, unknownName},
         {broken + ": invalid ELF header", missing + ": cannot open shared object file", unknownName + ": cannot open"}},
        {"nothing beside the program, then a broken one", {missing, broken},
         {missing + ": cannot open shared object file", broken + ": invalid ELF header"}},
    };
    // Each reason must be found after the end of the previous match, so the check proves both that
    // every reason is present and that they come in order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BootloaderLibrary library = BootloaderLibrary::Load(c.places);
        EXPECT_FALSE(library.loaded());
        std::size_t at = 0;
        for (const std::string& reason : c.reasons) {
            const std::size_t found = library.error.find(reason, at);
            ASSERT_NE(found, std::string::npos) << "'" << reason << "' after position " << at << " in: " << library.error;
            at = found + reason.size();
        }
    }
}

TEST(BootloaderLibrary, ABrokenFileBesideTheProgramIsNamedEvenWhenTheLibraryPathHasNone)
{
    // If the system can load a library of that name, the bare-name attempt would succeed and the
    // expected failure could not happen, so the test is skipped.
    if (void* system = ::dlopen(BootloaderLibraryName, RTLD_NOW | RTLD_LOCAL)) {
        ::dlclose(system);
        GTEST_SKIP() << "this machine has libAVRootloader.so on its library path";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    WriteBrokenLibrary(folder.filePath(QStringLiteral("libAVRootloader.so")));
    const BootloaderLibrary library = BootloaderLibrary::Load(folder.path().toStdString());
    EXPECT_FALSE(library.loaded());
    EXPECT_NE(library.error.find(folder.filePath(QStringLiteral("libAVRootloader.so")).toStdString() +
                                 ": invalid ELF header"),
              std::string::npos)
        << library.error;
    // The bare-name attempt must be reported too, failing as not found.
    EXPECT_NE(library.error.find("libAVRootloader.so: cannot open shared object file"), std::string::npos)
        << library.error;
}

} // namespace
} // namespace krt::app::test
