#pragma once
// Where the window program keeps its files. Started from a folder that holds
// the language file (a build tree, a folder of its own) it works there, as
// always. Installed and started from anywhere else, it works in a folder of
// the user's own, $XDG_DATA_HOME/krt-zara (~/.local/share/krt-zara), made on
// the first start and seeded with the language file and the help pages that
// the package installs; its ports folder lies inside it.

#include <QString>

namespace krt::app {

// Makes the folder the working folder when it is to be used, seeding it from
// `sharedData` (the package's data folder) and pointing KRT_PORTS_DIR at its
// ports/ unless that is set. Returns the folder chosen.
QString ChooseStartFolder(const QString& currentFolder, const QString& sharedData);

} // namespace krt::app
