// The play verb's terminal: keys one at a time without echo, and a terminal that is put back as
// it was on every way out: return, exception, the signals that end a run, suspension, crashes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ember::tool {

enum PlayKey { KEY_NONE, KEY_QUIT, KEY_LEFT, KEY_RIGHT, KEY_PAUSE, KEY_OTHER };

class RawTerminal {
 public:
  RawTerminal() = default;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() { leave(); }

  // Keys without echo or line editing; Ctrl-C and Ctrl-Z keep their signals. False (and no
  // change) when standard input is not a terminal. Every signal that would end the process
  // without a handler puts the terminal back first.
  bool enter();
  void leave();
  // The next key, waiting at most timeoutMs: q, Q and Esc quit; the arrows seek; space pauses.
  PlayKey readKey(int timeoutMs);
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT are recorded rather than ending the process, so that a
// run can fade out and clean up; quitSignal is the first one seen, or 0.
void catchQuitSignals();
int quitSignal();
// How many of those signals have arrived: a second one during the fade ends the run at once.
int quitSignalCount();

// Columns of the terminal on standard output; 80 when it does not say.
int terminalColumns();

// Pieces of the status lines. Columns a UTF-8 string takes (one a character), and its first
// columns characters.
size_t columnsOf(const std::string& s);
std::string firstColumns(const std::string& s, size_t columns);
// A status line at most columns - 1 wide, so that it never wraps: head always (cut if need be),
// then the fields in order as long as they fit (an empty one is skipped); then, if not empty,
// "! error" in what width is left.
std::string fitStatusLine(std::string head, const std::vector<std::string>& fields, const std::string& error,
                          int columns);
// Mean square to dB (the meters hold squares, so 10 log10); -inf for 0.
double meanSquareDb(float meanSquare);
// A meter cell: -60 dB and below a space, 0 dB a full block.
const char* meterGlyph(float meanSquare);

}  // namespace ember::tool
