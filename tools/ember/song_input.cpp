// Song input shared by the verbs: the file or the embedded song, checked before any use; a
// source is compiled in memory first.
#include "song_input.h"

#include <sys/stat.h>

#include "data/embedded_song.h"
#include "songlib/file_io.h"
#include "songlib/song_source.h"

namespace ember::tool {

namespace {

// Text as a source holds it: UTF-8 without control bytes other than tab, line feed and
// carriage return. An image's header (its division and length as 32-bit numbers) never is.
bool looksLikeText(const std::vector<uint8_t>& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t more = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    if (more == 0) return false;
    for (size_t k = 1; k <= more; ++k) {
      if (i + k >= bytes.size() || (bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

}  // namespace

CLI::Option* addSongArgument(CLI::App* cmd, std::string& path) {
  return cmd->add_option("SONG", path,
                         "song image or song source (TOML), told apart by content (default: the embedded song)");
}

SongInput songInputFromBytes(const std::string& name, std::vector<uint8_t> bytes) {
  SongInput in;
  in.name = name;
  in.bytes = std::move(bytes);
  in.index = std::make_unique<SongIndex>();
  std::string error;
  if (songParseChecked(*in.index, in.bytes.data(), in.bytes.size(), error)) return in;
  if (!looksLikeText(in.bytes)) throw ToolError(in.name + ": not a song image: " + error, 2);

  in.fromSource = true;
  try {
    const std::string text(in.bytes.begin(), in.bytes.end());
    in.bytes = songlib::encodeSong(songlib::compileSongSource(text, name));
  } catch (const songlib::SourceError& e) {
    throw ToolError(e.what(), 2);
  } catch (const std::exception& e) {
    throw ToolError(in.name + ": " + e.what(), 2);
  }
  if (!songParseChecked(*in.index, in.bytes.data(), in.bytes.size(), error))
    throw ToolError(in.name + ": the compiled song does not load: " + error, 2);
  return in;
}

SongInput readSongInput(const std::string& path) {
  if (path.empty()) {
    return songInputFromBytes("embedded song", std::vector<uint8_t>(embeddedSong, embeddedSong + embeddedSongSize));
  }
  // A regular file is tried as an image first, its header checked before the rest is read, so
  // a huge file with a bad header is refused at once; a file that fails as an image is read
  // again as a source only when it is text. Pipes and devices can be read once only: whole,
  // within the cap, then told apart.
  std::vector<uint8_t> bytes;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      return songInputFromBytes(path, songlib::readSongImageFile(path));
    } catch (const ToolError&) {
      throw;
    } catch (const std::exception& imageError) {
      try {
        bytes = songlib::readFileBytes(path);
      } catch (const std::exception& e) {
        throw ToolError(e.what(), 2);
      }
      if (!looksLikeText(bytes)) throw ToolError(imageError.what(), 2);
      return songInputFromBytes(path, std::move(bytes));
    }
  }
  try {
    bytes = songlib::readFileBytes(path);
  } catch (const std::exception& e) {
    throw ToolError(e.what(), 2);
  }
  return songInputFromBytes(path, std::move(bytes));
}

}  // namespace ember::tool
