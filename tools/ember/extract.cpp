// ember extract: writes the song image the program carries.
#include <memory>

#include "data/embedded_song.h"
#include "songlib/file_io.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("extract", "Write the embedded song image to a file");
  auto out = std::make_shared<std::string>();
  addOutputOption(cmd, *out, "image to write");
  cmd->callback([out] { songlib::writeFileAtomic(*out, embeddedSong, embeddedSongSize); });
}

const VerbRegistration reg("extract", setup);

}  // namespace
}  // namespace ember::tool
