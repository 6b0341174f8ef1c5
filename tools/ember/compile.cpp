// ember compile: a song source into a song image.
#include <cstdio>
#include <memory>

#include "songlib/file_io.h"
#include "songlib/song_source.h"
#include "verb.h"

namespace ember::tool {
namespace {

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("compile", "Compile a song source (TOML) into a song image");
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  cmd->add_option("SONG", *in, "song source, .toml")->required();
  cmd->add_option("-o,--output", *out, "image to write")->required();
  cmd->callback([in, out] {
    songlib::SongModel m;
    std::vector<std::string> warnings;
    try {
      m = songlib::compileSongFile(*in, &warnings);
    } catch (const songlib::SourceError& e) {
      throw ToolError(e.what(), 2);
    }
    for (const auto& w : warnings) std::fprintf(stderr, "ember: warning: %s\n", w.c_str());
    songlib::writeFileAtomic(*out, songlib::encodeSong(m));
  });
}

const VerbRegistration reg("compile", setup);

}  // namespace
}  // namespace ember::tool
