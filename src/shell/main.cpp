// ember-player: plays the embedded song while a notice shows its title and credit; dismissing
// the notice starts a 1000 ms fade and ends the process at once with exit status 1.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "data/embedded_song.h"
#include "player/player.h"
#include "shell/notice.h"

namespace {

constexpr uint32_t kOutputRate = 44100;  // Hz
constexpr int32_t kFadeTime = 1000;  // ms

// The end of the main flow, from the notice or from a signal, whichever comes first. The
// process ends while the worker still runs: _exit, since exit() would run static destructors
// under it. Only stdio holds anything to flush.
[[noreturn]] void finish() {
  static std::atomic_flag once = ATOMIC_FLAG_INIT;
  if (once.test_and_set()) {
    for (;;) pause();
  }
  ember::playerStop(kFadeTime);
  std::fflush(nullptr);
  _exit(1);
}

sigset_t dismissSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main() {
  // The main thread's floating-point mode is the SSE default (round to nearest, ties to even,
  // exceptions masked), in which set-up runs single precision; the engine sets its own mode.

  // SIGINT and SIGTERM dismiss the notice like its button: blocked before any thread exists, so
  // every thread inherits the mask and only the watcher receives them.
  const sigset_t signals = dismissSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    finish();
  }).detach();

  ember::soundSelectDevice(ember::SOUND_DEVICE_SDL);  // without a card: silence, not a virtual clock
  ember::playerOpen(ember::embeddedSong, kOutputRate);
  if (!ember::soundIsOpen())
    std::fputs("ember-player: no audio device could be opened; nothing will be heard\n", stderr);

  ember::soundLock();
  ember::playerPlay(0);
  ember::soundUnlock();

  ember::showNotice(ember::embeddedSongTitle, ember::embeddedSongAuthor);
  finish();
}
