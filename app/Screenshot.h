#pragma once
// For the documentation: a picture of the window after the first read.

#include <QString>

namespace krt::app {

class TForm1;

// Once the link has identified the controller and gone quiet (no timer, the
// groups shown, no new log line for a while), or after timeoutMs, saves the
// window's picture to pngPath and ends the event loop.
void GrabWhenIdle(TForm1& window, const QString& pngPath, int timeoutMs);

} // namespace krt::app
