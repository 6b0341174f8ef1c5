// Song input shared by the verbs: the file or the embedded song, checked before any use.
#include "song_input.h"

#include "data/embedded_song.h"
#include "songlib/file_io.h"

namespace ember::tool {

CLI::Option* addSongArgument(CLI::App* cmd, std::string& path) {
  return cmd->add_option("SONG", path, "song image (default: the embedded song)");
}

SongInput readSongInput(const std::string& path) {
  SongInput in;
  if (path.empty()) {
    in.name = "embedded song";
    in.bytes.assign(embeddedSong, embeddedSong + embeddedSongSize);
  } else {
    in.name = path;
    try {
      in.bytes = songlib::readSongImageFile(path);  // the header checked first, the size capped
    } catch (const std::exception& e) {
      throw ToolError(e.what(), 2);
    }
  }
  in.index = std::make_unique<SongIndex>();
  std::string error;
  if (!songParseChecked(*in.index, in.bytes.data(), in.bytes.size(), error)) {
    throw ToolError(in.name + ": not a song image: " + error, 2);
  }
  return in;
}

}  // namespace ember::tool
