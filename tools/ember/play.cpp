// ember play: plays a song through the sound output, with a status line (time, bar and slot,
// the master level and a meter per channel) that fits the terminal's width, keys to seek, pause
// and quit with a fade, and with --watch a source that is compiled again and swapped in on
// every save. The options are here; the verb runs from the device module.
#include <memory>

#include "device_verbs.h"
#include "song_input.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("play", "Play a song through the sound output");
  auto o = std::make_shared<PlayOptions>();
  addSongArgument(cmd, o->song);
  cmd->add_option("--start", o->startMs, "start time in ms");
  cmd->add_flag("--watch", o->watch,
                "watch the song source: every save is compiled and, if good, replaces the song at the position "
                "reached; a broken one leaves the music playing and shows its first error");
  cmd->add_flag("--no-ui", o->noUi, "no status line and no keys: play to the end (for scripts)");
  cmd->add_flag("--verbose", o->verbose, "name the output device, and report the underrun count at exit");
  cmd->add_option("--seed", o->seed, "seed every LFO sample-and-hold with this value, as render does");
  cmd->footer(
      "Keys: q or Esc quit with a one-second fade (again, or a second Ctrl-C, ends at once), left and right "
      "seek 10 s, space pauses.\n"
      "Status line, left to right: |> playing, || paused, [] ended; the time heard / the song's length; "
      "'bar B S/N': bar B, thirty-second note S of the N in that bar; the master level in dB (mean square); "
      "then one meter cell per channel, channels 1 to 16 from the left, a space below -60 dB up to a full "
      "block at 0 dB. On a narrow terminal the meters go first, then the level, then the bar. With --watch, "
      "'! file:line:column: message' shows the first error of a broken save until the next good one.");
  cmd->callback([o] { runDeviceVerb("play", o.get()); });
}

VerbRegistration registration("play", setup);

}  // namespace
}  // namespace ember::tool
