// ember decompile: a song image into a source that compiles back to the same bytes.
#include <memory>

#include "player/song.h"
#include "songlib/file_io.h"
#include "songlib/song_source.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("decompile", "Write a song image as a song source (TOML)");
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  cmd->add_option("SONG", *in, "song image")->required();
  cmd->add_option("-o,--output", *out, "source to write")->required();
  cmd->callback([in, out] {
    std::vector<uint8_t> bytes;
    try {
      bytes = songlib::readFileBytes(*in);
    } catch (const std::exception& e) {
      throw ToolError(e.what(), 2);
    }
    // Only images the player would load are written out.
    static SongIndex index;
    std::string error;
    if (!songParseChecked(index, bytes.data(), bytes.size(), error)) throw ToolError(*in + ": " + error, 2);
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
