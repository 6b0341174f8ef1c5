// The program's notice: a title and a text with one acknowledge button, shown until dismissed.
#pragma once

namespace ember {

// Blocks until the notice is dismissed. An SDL message box when a display is reachable;
// otherwise a prompt on the controlling terminal that Enter dismisses; with neither it waits
// for ever (the caller's signal watcher ends the process).
void showNotice(const char* title, const char* text);

}  // namespace ember
