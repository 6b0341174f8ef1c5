// The program's notice: SDL message box, terminal prompt, or nothing at all.
#include "shell/notice.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ember {

namespace {

bool displayNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Title, text and the button on the terminal; Enter (or the end of input) dismisses it. The
// terminal's modes are left as they are: the line discipline does the reading.
void terminalNotice(int tty, const char* title, const char* text) {
  writeAll(tty, std::string("\n  ") + title + "\n\n  " + text + "\n\n  [ OK ] ");
  for (;;) {
    char c;
    const ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
  }
  writeAll(tty, "\n");
}

pid_t noticeParent = 0;

// SDL shows its X11 message box from a forked child and waits for it. The child inherits a
// signal mask in which the program blocks SIGINT and SIGTERM for its watcher thread, which the
// child lacks: unblocked there, and sent SIGTERM when the parent ends, the child can never
// outlive the program and leave its box on the screen.
void boxChildAfterFork() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != noticeParent) _exit(1);  // the parent ended before the line above
}

}  // namespace

void showNotice(const char* title, const char* text) {
  if (displayNamed()) {
    noticeParent = getpid();
    pthread_atfork(nullptr, nullptr, boxChildAfterFork);
    // Style 0: one OK button, no icon. Fails at once when no display can be opened, and now and
    // then on a loaded machine with one that can: a box that fails is tried twice more.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) usleep(200000);
      if (SDL_ShowSimpleMessageBox(0, title, text, nullptr) == 0) return;
    }
  }
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    terminalNotice(tty, title, text);
    close(tty);
    return;
  }
  for (;;) pause();
}

}  // namespace ember
