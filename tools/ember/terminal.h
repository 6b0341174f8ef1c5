// The play verb's terminal: keys one at a time without echo, and a terminal that is put back as
// it was on every way out: return, exception, the signals that end a run, suspension, crashes.
#pragma once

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

}  // namespace ember::tool
