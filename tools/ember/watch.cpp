// Watching a song source: inotify on its directory, the source read and compiled again on every
// save, and the new song swapped into the player at the position reached.
#include "watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "player/player.h"

namespace ember::tool {

namespace {
constexpr uint32_t kSaveEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr int64_t kDropFrames = 64;  // frames per call while rendering up to the swap position
}  // namespace

SourceWatch::SourceWatch(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A link is followed: the saves go to the file it names.
  fs::path file = fs::weakly_canonical(fs::path(path), ec);
  if (ec) file = fs::path(path);
  name_ = file.filename().string();
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw ToolError(std::string("cannot watch files: ") + std::strerror(errno), 1);
  if (inotify_add_watch(fd_, dir.c_str(), kSaveEvents) < 0) {
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw ToolError(dir.string() + ": cannot watch: " + why, 1);
  }
}

SourceWatch::~SourceWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool SourceWatch::saved() {
  bool hit = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & kSaveEvents) != 0 && ev->len > 0 && name_ == ev->name) hit = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return hit;
}

Reload reloadSong(const std::string& path) {
  Reload r;
  try {
    r.song = readSongInput(path);
  } catch (const ToolError& e) {
    const std::string all = e.what();
    r.error = all.substr(0, all.find('\n'));
  }
  return r;
}

void playerReplaceSong(const SongInput& next, int64_t songFrame) {
  const Player& p = thePlayer();
  const int64_t rate = p.sampleRate, units = p.timeUnits;
  const int64_t time = songFrame * units / rate;
  const int64_t landed = time * rate / units;  // the frame the seek reaches, as the player converts
  std::string error;
  playerLoadChecked(next.bytes.data(), next.bytes.size(), static_cast<uint32_t>(rate), error);
  playerPlay(static_cast<int32_t>(time));
  float scrap[2 * kDropFrames];
  for (int64_t left = songFrame - landed; left > 0;) {
    const int64_t k = std::min(left, kDropFrames);
    playerRender(scrap, static_cast<uint32_t>(k), 0);
    left -= k;
  }
}

}  // namespace ember::tool
