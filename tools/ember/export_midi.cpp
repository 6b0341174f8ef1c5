// ember export-midi: a song image as a Standard MIDI File (format 1).
#include <cstdio>
#include <memory>

#include "song_input.h"
#include "songlib/file_io.h"
#include "songlib/midi.h"
#include "verb.h"

namespace ember::tool {
namespace {

// Adds a verb that turns a song image into a MIDI file. The option values sit behind shared
// pointers because the callback reads them after setup has returned. The callback loads the image,
// converts it in memory and writes last, so a failed conversion leaves the output path untouched.
void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("export-midi", "Write a song image's events as a Standard MIDI File");
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  auto transpose = std::make_shared<int>(0);
  addSongArgument(cmd, *in);
  addOutputOption(cmd, *out, "MIDI file to write");
  cmd->add_option(
         "--transpose", *transpose,
         "semitones added to every note (a note sounds an octave below its MIDI name: -12 gives a DAW the pitch heard)")
      ->check(CLI::Range(-127, 127));
  cmd->callback([in, out, transpose] {
    refuseOutputOverInput(*out, *in);
    const SongInput song = readSongInput(*in);  // only images the player would load
    const std::vector<uint8_t>& bytes = song.bytes;
    std::vector<std::string> warnings;
    std::vector<uint8_t> midi;
    // Errors from decoding and conversion alike are rethrown as ToolError with the input path in
    // front; the write further down is outside this block.
    try {
      midi = songlib::exportMidi(songlib::decodeSong(bytes), warnings, *transpose);
    } catch (const std::exception& e) {
      throw ToolError(*in + ": " + e.what(), 2);
    }
    for (const auto& w : warnings) std::fprintf(stderr, "ember: warning: %s: %s\n", in->c_str(), w.c_str());
    songlib::writeFileAtomic(*out, midi);
  });
}

const VerbRegistration reg("export-midi", setup);

}  // namespace
}  // namespace ember::tool
