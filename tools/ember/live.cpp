// ember live: a song's patches and global parameters as a 16-channel instrument played from MIDI
// (JACK MIDI and the ALSA sequencer), through JACK when a server runs, else SDL2 with a short
// buffer; with --play the song plays along, with --watch every save of the source brings its new
// patches in at the next period. The options are here; the verb runs from the device module.
#include <memory>

#include "device_verbs.h"
#include "song_input.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("live", "Play a song's patches from a MIDI keyboard, as a 16-channel instrument");
  auto o = std::make_shared<LiveOptions>();
  addSongArgument(cmd, o->song);
  cmd->add_flag("--play", o->play, "play the song too; the keyboard plays along");
  cmd->add_flag("--watch", o->watch,
                "watch the song source: the patches and global parameters of every good save apply from the next "
                "period on, sounding notes go on; a broken save shows its first error");
  cmd->add_option("--period", o->period, "frames per period (default 256; under JACK the server's unless given)");
  cmd->add_option("--midi-in", o->midiIn,
                  "MIDI port to connect, or part of its name (repeatable; default: every hardware input)");
  cmd->add_flag("--list", o->list, "list the MIDI ports and exit");
  cmd->add_option("--channel-map", o->channelMap,
                  "MIDI channel to engine channel, IN:OUT pairs 1 to 16 (IN '*' for every channel, OUT '-' to drop), "
                  "e.g. '*:3' or '1:1,2:-,10:16'");
  cmd->add_option("--seed", o->seed, "seed every LFO sample-and-hold with this value, as render does");
  cmd->add_flag("--no-ui", o->noUi, "no status line and no keys (for scripts); a signal ends it");
  cmd->add_flag("--verbose", o->verbose,
                "report the JACK frames of the engine's first frame and of each xrun, new patches, and at the end the "
                "xruns and the render load");
  cmd->footer(
      "Status line: 'held' one cell per channel 1 to 16 ('.' none, the count of keys down, '+' over 9); the xruns "
      "since start; the render's share of the period; the master level in dB (mean square); one meter cell per "
      "channel, a space below -60 dB up to a full block at 0 dB; the program of each channel with keys down "
      "(channel:program). Fields that do not fit the terminal's width are left out, the programs first.");
  cmd->callback([o] { runDeviceVerb("live", o.get()); });
}

VerbRegistration registration("live", setup);

}  // namespace
}  // namespace ember::tool
