// ember decompile: a song image into a source that compiles back to the same bytes.
#include <memory>

#include "song_input.h"
#include "songlib/file_io.h"
#include "songlib/song_source.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("decompile", "Write a song image as a song source (TOML)");
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  addSongArgument(cmd, *in);
  addOutputOption(cmd, *out, "source to write");
  cmd->callback([in, out] {
    refuseOutputOverInput(*out, *in);
    const SongInput song = readSongInput(*in);  // only images the player would load
    const std::vector<uint8_t>& bytes = song.bytes;
    songlib::SongModel m;
    try {
      m = songlib::decodeSong(bytes);
    } catch (const songlib::SongError& e) {
      throw ToolError(*in + ": " + e.what(), 2);
    }
    songlib::writeFileAtomic(*out, songlib::decompileSong(m));
  });
}

const VerbRegistration reg("decompile", setup);

}  // namespace
}  // namespace ember::tool
