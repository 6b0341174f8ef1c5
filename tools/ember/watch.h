// Watching a song source while it plays: every save (written in place, or written beside and
// renamed over it, as many editors do) is read again and compiled; a good one replaces the
// playing song at the position reached, a broken one leaves the music as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "song_input.h"

namespace ember::tool {

// Saves of one file, seen through inotify on its directory (a rename over the file replaces its
// inode, so a watch on the file itself would go deaf after the first such save).
class SourceWatch {
 public:
  // Throws ToolError (status 1) when the directory cannot be watched.
  explicit SourceWatch(const std::string& path);
  ~SourceWatch();
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

  // True when the file has been saved since the last call; never blocks.
  bool saved();
  // The inotify descriptor, readable when something happened, for a caller that polls.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  std::string name_;  // the file's name within the watched directory
};

// What reading the file again gave: the new song, or the first line of the first error.
struct Reload {
  std::optional<SongInput> song;
  std::string error;
};
Reload reloadSong(const std::string& path);

// Replaces the player's song by next, which must stay alive while it plays, at songFrame (at the
// player's rate): the player's silent seek to the last whole time unit at or before it, then the
// few frames up to songFrame rendered and dropped, so that the sequencer and every held note are
// as if the new song had played from the start. The caller holds the output lock; the engine
// comes back with its meters in peak mode.
void playerReplaceSong(const SongInput& next, int64_t songFrame);

}  // namespace ember::tool
