// ember import-midi: a Standard MIDI File and a patch source into a song image.
#include <cstdio>
#include <memory>

#include "player/song.h"
#include "songlib/file_io.h"
#include "songlib/midi.h"
#include "songlib/song_source.h"
#include "verb.h"

namespace ember::tool {
namespace {

// Builds a song image from a MIDI file and a patch source. The source is compiled into a song
// model, importMidi works on that same model, and the result is encoded. The encoded bytes must
// then pass the player's checked parser before they are written, so an image it rejects never
// reaches the output path.
struct Options {
  std::string midi, patches, out;
  songlib::MidiImportOptions import;
};

void run(const Options& o) {
  // The output is compared with both inputs before either is read, since the final write would
  // replace the file at that path.
  refuseOutputOverInput(o.out, o.midi);
  refuseOutputOverInput(o.out, o.patches);
  songlib::SongModel song = compileSourceFile(o.patches);
  // One filled channel is enough for the warning, so the loop stops there and prints it at most
  // once.
  for (const auto& t : song.channels) {
    if (!t.empty()) {
      std::fprintf(stderr, "ember: warning: %s: [[channel]] tables are ignored: the MIDI file gives the channels\n",
                   o.patches.c_str());
      break;
    }
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = songlib::readFileBytes(o.midi);
  } catch (const std::exception& e) {
    throw ToolError(e.what(), 2);
  }
  std::vector<std::string> warnings;
  std::vector<uint8_t> image;
  try {
    songlib::importMidi(bytes.data(), bytes.size(), o.import, song, warnings);
    image = songlib::encodeSong(song);
  } catch (const std::exception& e) {
    throw ToolError(o.midi + ": " + e.what(), 2);
  }
  for (const auto& w : warnings) std::fprintf(stderr, "ember: warning: %s: %s\n", o.midi.c_str(), w.c_str());
  // The image must load: programs within the patches, every block in its limits.
  static SongIndex index;
  std::string error;
  // The message names both inputs because either can be the cause: a program in the MIDI file may
  // have no patch in the source.
  if (!songParseChecked(index, image.data(), image.size(), error)) {
    throw ToolError(o.midi + " with " + o.patches + ": " + error, 2);
  }
  songlib::writeFileAtomic(o.out, image);
}

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("import-midi", "Make a song image from a Standard MIDI File and a patch source");
  // The options bind to fields of this object, and the callback's copy of the pointer keeps it
  // alive after setup returns.
  auto o = std::make_shared<Options>();
  cmd->add_option("MIDI", o->midi, "Standard MIDI File, format 0 or 1")->required();
  cmd->add_option("--patches", o->patches,
                  "song source with the globals, patches and speech texts (its [[channel]] tables are ignored)")
      ->required();
  addOutputOption(cmd, o->out, "image to write");
  cmd->add_option("--division", o->import.division,
                  "ticks per quarter note of the image (default: the file's; others rescale ticks)")
      ->check(CLI::Range(1u, 0xFFFFFFu));
  cmd->add_option("--transpose", o->import.transpose,
                  "semitones added to every note (a note sounds an octave below its MIDI name: 12 keeps a DAW's pitch)")
      ->check(CLI::Range(-127, 127));
  cmd->add_flag("--split-drums", o->import.splitDrums,
                "each drum note of MIDI channel 10 to a free channel of its own, playing the patch named \"drum N\"");
  cmd->callback([o] { run(*o); });
}

const VerbRegistration reg("import-midi", setup);

}  // namespace
}  // namespace ember::tool
