// Song input shared by the verbs: a song image from a file, or the embedded song when no path
// is given, accepted only when the checked loader accepts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song.h"
#include "verb.h"

namespace ember::tool {

struct SongInput {
  std::string name;                  // the path, or "embedded song"
  std::vector<uint8_t> bytes;        // the whole image
  std::unique_ptr<SongIndex> index;  // the checked loader's index into bytes
};

// Adds the optional SONG argument to a verb.
CLI::Option* addSongArgument(CLI::App* cmd, std::string& path);

// Reads and checks the song. An unreadable or rejected file ends the tool through
// ToolError(status 2) with a one-line message naming the file and the problem.
SongInput readSongInput(const std::string& path);

}  // namespace ember::tool
