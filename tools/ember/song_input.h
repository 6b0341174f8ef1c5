// Song input shared by the verbs: a song image or a song source (TOML) from a file, told apart
// by content, or the embedded song when no path is given. A source is compiled in memory; an
// image is accepted only when the checked loader accepts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song.h"
#include "verb.h"

namespace ember::tool {

struct SongInput {
  std::string name;  // the path, or "embedded song"
  std::vector<uint8_t> bytes;  // the whole image (compiled, for a source)
  std::unique_ptr<SongIndex> index;  // the checked loader's index into bytes
  bool fromSource = false;  // the file held a source
};

// Adds the optional SONG argument to a verb.
CLI::Option* addSongArgument(CLI::App* cmd, std::string& path);

// Reads and checks the song. An unreadable or rejected file ends the tool through
// ToolError(status 2) with a one-line message naming the file and the problem; a source that
// does not compile gets the compiler's messages (file:line:column), one a line.
SongInput readSongInput(const std::string& path);

// The same for bytes already read from name: an image the checked loader accepts is taken as
// it is; other text is compiled as a source.
SongInput songInputFromBytes(const std::string& name, std::vector<uint8_t> bytes);

}  // namespace ember::tool
