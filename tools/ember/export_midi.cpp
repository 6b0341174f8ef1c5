// ember export-midi: a song image as a Standard MIDI File (format 1).
#include <cstdio>
#include <memory>

#include "player/song.h"
#include "songlib/file_io.h"
#include "songlib/midi.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("export-midi", "Write a song image's events as a Standard MIDI File");
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  cmd->add_option("SONG", *in, "song image")->required();
  cmd->add_option("-o,--output", *out, "MIDI file to write")->required();
  cmd->callback([in, out] {
    std::vector<uint8_t> bytes;
    try {
      bytes = songlib::readFileBytes(*in);
    } catch (const std::exception& e) {
      throw ToolError(e.what(), 2);
    }
    static SongIndex index;
    std::string error;
    if (!songParseChecked(index, bytes.data(), bytes.size(), error)) throw ToolError(*in + ": " + error, 2);
    std::vector<std::string> warnings;
    std::vector<uint8_t> midi;
    try {
      midi = songlib::exportMidi(songlib::decodeSong(bytes), warnings);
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
