// The play verb's terminal: raw keys, escape sequences, and the restore on every way out.
#include "terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace ember::tool {

namespace {

// The modes to put back, for the signal handlers too: plain data, written before the handlers
// are installed and read by them with async-signal-safe calls only.
struct termios savedModes;
struct termios rawModes;
volatile sig_atomic_t rawActive = 0;
std::atomic<int> caughtQuit{0};
std::atomic<int> quitCount{0};

void restoreModes() {
  if (rawActive) tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
}

void onQuitSignal(int sig) {
  int expected = 0;
  caughtQuit.compare_exchange_strong(expected, sig);
  quitCount.fetch_add(1);
}

// A crash puts the terminal back, then dies of the same signal.
void onFatalSignal(int sig) {
  restoreModes();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-Z: the shell gets its terminal back while we are stopped; on continuing, raw again.
void onSuspend(int) {
  const int saved = errno;
  restoreModes();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);  // stops here until SIGCONT
  signal(SIGTSTP, onSuspend);
  if (rawActive) tcsetattr(STDIN_FILENO, TCSANOW, &rawModes);
  errno = saved;
}

void install(int sig, void (*handler)(int), unsigned flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = static_cast<int>(flags);  // SA_RESETHAND is the sign bit
  sigaction(sig, &sa, nullptr);
}

bool byteWithin(int timeoutMs, unsigned char& c) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  return read(STDIN_FILENO, &c, 1) == 1;
}

}  // namespace

bool RawTerminal::enter() {
  if (rawActive) return true;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedModes) != 0) return false;
  rawModes = savedModes;
  rawModes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  rawModes.c_cc[VMIN] = 1;
  rawModes.c_cc[VTIME] = 0;
  // Every other signal whose default ends the process: crashes, and the ones sent from outside
  // that a run does not catch (SIGUSR1, SIGALRM, a closed pipe, ...).
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2,
                  SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE, SIGIO, SIGPWR, SIGSTKFLT}) {
    install(sig, onFatalSignal, SA_RESETHAND);
  }
  install(SIGTSTP, onSuspend, SA_RESTART);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &rawModes) != 0) return false;
  rawActive = 1;
  return true;
}

void RawTerminal::leave() {
  restoreModes();
  rawActive = 0;
}

PlayKey RawTerminal::readKey(int timeoutMs) {
  unsigned char c;
  if (!byteWithin(timeoutMs, c)) return KEY_NONE;
  if (c == 'q' || c == 'Q') return KEY_QUIT;
  if (c == ' ') return KEY_PAUSE;
  if (c != 0x1B) return KEY_OTHER;
  // Esc alone, or the start of an arrow: ESC [ C / ESC [ D (ESC O C / ESC O D in application
  // mode). The rest of a sequence arrives at once; a lone Esc has nothing after it.
  unsigned char b;
  if (!byteWithin(30, b)) return KEY_QUIT;
  if (b != '[' && b != 'O') return KEY_OTHER;
  if (!byteWithin(30, b)) return KEY_OTHER;
  if (b == 'C') return KEY_RIGHT;
  if (b == 'D') return KEY_LEFT;
  return KEY_OTHER;
}

void catchQuitSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) install(sig, onQuitSignal, SA_RESTART);
}

int quitSignal() { return caughtQuit.load(); }

int quitSignalCount() { return quitCount.load(); }

int terminalColumns() {
  winsize w{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_col == 0) return 80;
  return w.ws_col;
}

size_t columnsOf(const std::string& s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

std::string firstColumns(const std::string& s, size_t columns) {
  size_t at = 0, seen = 0;
  while (at < s.size()) {
    if ((static_cast<uint8_t>(s[at]) & 0xC0) != 0x80 && seen++ == columns) break;
    ++at;
  }
  return s.substr(0, at);
}

std::string fitStatusLine(std::string head, const std::vector<std::string>& fields, const std::string& error,
                          int columns) {
  const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
  for (const std::string& f : fields) {
    if (f.empty()) continue;
    if (columnsOf(head) + columnsOf(f) > width) break;
    head += f;
  }
  if (!error.empty() && columnsOf(head) + 4 < width) head += "  ! " + error;
  return firstColumns(head, width);
}

double meanSquareDb(float meanSquare) {
  return meanSquare > 0.0f ? 10.0 * std::log10(static_cast<double>(meanSquare)) : -HUGE_VAL;
}

const char* meterGlyph(float meanSquare) {
  static const char* const glyphs[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                       "\u2585", "\u2586", "\u2587", "\u2588"};
  const double db = meanSquareDb(meanSquare);
  if (!(db > -60.0)) return glyphs[0];
  const int i = 1 + static_cast<int>((db + 60.0) / 60.0 * 7.999);
  return glyphs[std::clamp(i, 1, 8)];
}

}  // namespace ember::tool
