// ember compile: a song source into a song image.
#include <cstdio>
#include <memory>

#include "songlib/file_io.h"
#include "songlib/song_source.h"
#include "verb.h"

namespace ember::tool {
namespace {

// Registers a verb that compiles a song source into a model, encodes it and writes the image to
// the chosen output.
void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("compile", "Compile a song source (TOML) into a song image");
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  cmd->add_option("SONG", *in, "song source, .toml")->required();
  addOutputOption(cmd, *out, "image to write");
  cmd->callback([in, out] {
    // Runs before the compile and the write, so a clash of paths is refused while the source is
    // still intact.
    refuseOutputOverInput(*out, *in);
    const songlib::SongModel m = compileSourceFile(*in);
    songlib::writeFileAtomic(*out, songlib::encodeSong(m));
  });
}

const VerbRegistration reg("compile", setup);

}  // namespace
}  // namespace ember::tool
