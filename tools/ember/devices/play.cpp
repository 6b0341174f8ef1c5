// ember play: plays a song through the sound output, with a status line (time, bar and slot,
// the master level and a meter per channel) that fits the terminal's width, keys to seek, pause
// and quit with a fade, and with --watch a source that is compiled again and swapped in on
// every save.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "audio/sound_control.h"
#include "audio/soundout.h"
#include "ember/devices/runs.h"
#include "ember/devices/terminal.h"
#include "ember/song_input.h"
#include "ember/watch.h"
#include "player/player.h"

namespace ember::tool {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kFadeMs = 1000;
constexpr int32_t kSeekMs = 10000;
constexpr int kRefreshMs = 50;  // about 20 status lines a second
constexpr float kSilentMeanSquare = 1e-9f;  // -90 dBFS
constexpr auto kSilentFor = 1s;  // of silence after the end before the run ends
constexpr auto kTailLimit = 30s;  // after the end, at most
constexpr auto kDrainLimit = 5s;  // waiting for the ring to play out, at most

// What the worker handed to the ring, marked at every callback, so that the main thread can
// tell which song time is heard about a ring later. The marks and counts live under the output
// lock; paused is read by the callback.
struct Mark {
  int64_t streamFrame;  // first frame of the callback in the output stream
  int64_t songFrame;  // the song position rendered there
  bool playing;  // false: the callback gave silence (paused)
};
constexpr uint32_t kMarkCount = 256;  // passes of 21 ms at least: over five seconds, well past a ring

struct Playback {
  std::atomic<bool> paused{false};
  int64_t streamFrames = 0;  // frames handed to the ring since open
  int64_t songFrame = 0;  // song position of the next frame the player renders
  uint32_t marks = 0;  // marks written
  Mark mark[kMarkCount];
};
Playback playback;

// The output's callback: the player's own, or silence while paused (the engine then stands
// still and resumes exactly where it stopped).
void playCallback(void* context, float* buffer, uint32_t frames) {
  Playback& p = playback;
  const bool paused = p.paused.load();
  p.mark[p.marks % kMarkCount] = Mark{p.streamFrames, p.songFrame, !paused};
  ++p.marks;
  if (paused) {
    std::memset(buffer, 0, sizeof(float) * 2 * frames);
  } else {
    RenderCallback(context, buffer, frames);
    p.songFrame += frames;
  }
  p.streamFrames += frames;
}

int64_t msToFrames(int64_t ms) { return ms * OUTPUT_RATE / 1000; }

// The stream frame being heard: the output's position counts bytes played, negative during the
// first ring of zeros.
int64_t heardStreamFrame() { return soundGetPosition() / 4; }

// Song frame being heard, under the output lock.
int64_t heardSongFrame(int64_t fallback) {
  const Playback& p = playback;
  const int64_t heard = heardStreamFrame();
  const uint32_t first = p.marks > kMarkCount ? p.marks - kMarkCount : 0;
  for (uint32_t i = p.marks; i > first; --i) {
    const Mark& m = p.mark[(i - 1) % kMarkCount];
    if (m.streamFrame <= heard) return m.songFrame + (m.playing ? heard - m.streamFrame : 0);
  }
  return fallback;
}

struct Levels {
  float master;  // mean square, the louder side
  float channel[CHANNEL_COUNT];
};

Levels readLevels() {
  Levels l{};
  float left, right;
  synthGetMasterMeter(playerSynthState(), &left, &right);
  l.master = std::max(left, right);
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
    playerChannelLevel(ch, &left, &right);
    l.channel[ch] = std::max(left, right);
  }
  return l;
}

std::string clock(int64_t ms) {
  if (ms < 0) ms = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d.%d", static_cast<int>(ms / 60000), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms / 100 % 10));
  return buf;
}

// Built from the player's song; a new one frees the table of the one before.
class Timeline {
 public:
  Timeline() { rows_ = playerBuildTimeline(&table_); }
  uint32_t totalMs() const { return rows_ ? table_[rows_ - 1].time : 0; }
  // "bar B slot S/N" of the row at or before ms, bars and slots counted from 1.
  std::string position(int64_t ms) const {
    if (!rows_) return "";
    const TimelineEntry* first = table_;
    const TimelineEntry* end = table_ + rows_;
    const TimelineEntry* row = std::upper_bound(first, end, ms,
                                                [](int64_t t, const TimelineEntry& e) { return t < e.time; });
    if (row != table_) --row;
    char buf[48];
    std::snprintf(buf, sizeof buf, "bar %3u  %2u/%-2u", (row->position >> 16) + 1, ((row->position >> 8) & 0xFF) + 1,
                  row->position & 0xFF);
    return buf;
  }

 private:
  TimelineEntry* table_ = nullptr;  // the player's front end keeps and frees it
  uint32_t rows_ = 0;
};

// The status line, at most columns - 1 wide so that it never wraps: the state and the times
// always, then the place in the bar, the master level and the channel meters as long as they
// fit, in that order. A failed save's error takes the meters' place and what width is left.
std::string statusLine(const Timeline& timeline, int64_t ms, const Levels& levels, bool paused, bool ended,
                       const std::string& error, int columns) {
  std::string line = " ";
  line += paused ? "||" : (ended ? "[]" : "|>");
  line += " " + clock(ms) + " / " + clock(timeline.totalMs());
  char master[48];
  const double db = meanSquareDb(levels.master);
  if (db > -100.0)
    std::snprintf(master, sizeof master, "  master %6.1f dB", db);
  else
    std::snprintf(master, sizeof master, "  master   -inf dB");
  std::string meters = " [";
  for (float ms2 : levels.channel) meters += meterGlyph(ms2);
  meters += "]";
  return fitStatusLine(line, {"  " + timeline.position(ms), master, error.empty() ? meters : ""}, error, columns);
}

void drawStatus(const std::string& line) {
  std::fputs(("\r" + line + "\x1b[K").c_str(), stdout);
  std::fflush(stdout);
}

// Plays from ms, under the output lock: the player restarts the engine, whose meters come back
// in peak mode, so mean square is set again.
void playFrom(int64_t ms) {
  soundLock();
  playerPlay(static_cast<int32_t>(ms));
  synthSetMeterMode(playerSynthState(), 1);
  playback.songFrame = msToFrames(ms);
  soundUnlock();
}

// Waits until what has been handed to the ring so far has been heard.
void drain() {
  soundLock();
  const int64_t until = playback.streamFrames;
  soundUnlock();
  const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  while (heardStreamFrame() < until && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
}

// Takes a save of the watched source: a song that compiles replaces the playing one at the
// position rendered so far (the ring plays out what the old one left in it, so nothing is lost
// and nothing repeats); one that does not leaves the music as it is and gives the error.
void takeSave(const std::string& path, SongInput& current, Timeline& timeline, std::string& error, bool ui) {
  Reload r = reloadSong(path);
  if (!r.song) {
    if (!ui && r.error != error) std::fprintf(stderr, "ember: %s\n", r.error.c_str());
    error = r.error;
    return;
  }
  soundLock();
  playerReplaceSong(*r.song, playback.songFrame);
  synthSetMeterMode(playerSynthState(), 1);
  soundUnlock();
  current = std::move(*r.song);  // the player reads the new bytes in place; the old ones go
  timeline = Timeline();
  error.clear();
}

// The lines above the status line, each cut to the width.
void printHeader(const std::string& name) {
  const auto width = static_cast<size_t>(std::max(terminalColumns() - 1, 1));
  std::printf("%s\n", firstColumns(name, width).c_str());
  std::printf("%s\n", firstColumns(" q or Esc quit, left and right seek 10 s, space pauses", width).c_str());
}

// The quit's fade, unless paused (nothing is heard then), with the terminal's keys if there is
// one. A second quit (a key or a signal) during the fade stops at once: true when it did.
bool fadeOut(RawTerminal* terminal) {
  if (playback.paused.load()) {
    playerStop(0);
    return false;
  }
  const int quitsBefore = quitSignalCount();
  playerStop(kFadeMs);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFadeMs) + kDrainLimit;
  while (thePlayer().playState.load() != PLAY_STOPPED && std::chrono::steady_clock::now() < limit) {
    const PlayKey again = terminal ? terminal->readKey(5) : KEY_NONE;
    if (!terminal) std::this_thread::sleep_for(5ms);
    if (again == KEY_QUIT || quitSignalCount() > quitsBefore) {
      playerStop(0);
      return true;
    }
  }
  return false;
}

}  // namespace

void runPlay(const PlayOptions& o) {
  if (o.startMs < 0) throw ToolError("--start must not be negative", 2);
  if (o.watch && o.song.empty()) throw ToolError("--watch needs a song file to watch", 2);
  // The watch starts before the first read, so that no save after it goes unseen.
  std::optional<SourceWatch> watch;
  if (o.watch) watch.emplace(o.song);
  SongInput in = readSongInput(o.song);
  if (o.seed) synthUseFixedSeed(*o.seed);

  // The front end's start-up, with the checked loader for a song from outside.
  playerInit(1000);
  std::string error;
  if (!playerLoadChecked(in.bytes.data(), in.bytes.size(), OUTPUT_RATE, error))
    throw ToolError(in.name + ": not a song image: " + error, 2);
  Timeline timeline;
  // A start at which every event is already out would play nothing but the end rule's silence.
  playerPlay(o.startMs);
  if (thePlayer().playState.load() != PLAY_PLAYING && !o.watch)
    throw ToolError("--start " + std::to_string(o.startMs) + " ms: the song has ended by then (it lasts " +
                        clock(timeline.totalMs()) + ")",
                    2);
  soundSelectDevice(SOUND_DEVICE_SDL_OR_VIRTUAL);
  playback.paused.store(false);
  if (soundOpen(playCallback, nullptr, nullptr) == 0) throw ToolError("no sound output could be opened", 1);
  playFrom(o.startMs);

  if (std::strcmp(soundDeviceName(), "virtual") == 0 && soundSdlError()[0] != 0)
    std::fprintf(stderr, "ember: no audio device (%s); playing to a silent virtual device\n", soundSdlError());
  if (o.verbose) std::fprintf(stderr, "ember: playing %s through %s\n", in.name.c_str(), soundDeviceName());

  catchQuitSignals();
  RawTerminal terminal;
  const bool ui = !o.noUi && isatty(STDOUT_FILENO) && terminal.enter();
  if (ui) printHeader(in.name);

  // Since when the song has ended, and since when the output has been silent after that.
  std::chrono::steady_clock::time_point endedAt{}, silentSince{};
  bool hasEnded = false, isSilent = false;
  bool quit = false;
  std::string saveError;  // the first error of the last save, until a good one
  for (;;) {
    const PlayKey key = ui ? terminal.readKey(kRefreshMs) : KEY_NONE;
    if (!ui) std::this_thread::sleep_for(std::chrono::milliseconds(kRefreshMs));
    if (quitSignal() != 0 || key == KEY_QUIT) {
      quit = true;
      break;
    }
    if (watch && watch->saved()) {
      takeSave(o.song, in, timeline, saveError, ui);
      hasEnded = false;
      isSilent = false;
    }
    const bool paused = playback.paused.load();
    if (key == KEY_PAUSE) playback.paused.store(!paused);
    if (key == KEY_LEFT || key == KEY_RIGHT) {
      soundLock();
      const int64_t now = heardSongFrame(msToFrames(o.startMs)) * 1000 / OUTPUT_RATE;
      soundUnlock();
      const int64_t target = key == KEY_LEFT ? now - kSeekMs : now + kSeekMs;
      playFrom(std::clamp<int64_t>(target, 0, timeline.totalMs()));
      hasEnded = false;
      isSilent = false;
    }

    soundLock();
    const int64_t heardMs = heardSongFrame(msToFrames(o.startMs)) * 1000 / OUTPUT_RATE;
    const Levels levels = readLevels();
    soundUnlock();
    const bool ended = thePlayer().playState.load() != PLAY_PLAYING;
    if (ui)
      drawStatus(statusLine(timeline, heardMs, levels, playback.paused.load(), ended, saveError, terminalColumns()));

    // The end of the song: once every event is out and the output has been silent for a while.
    // A watched source plays on until quit: the next save may bring more.
    const auto now = std::chrono::steady_clock::now();
    if (!ended || playback.paused.load() || watch) {
      hasEnded = false;
      isSilent = false;
      continue;
    }
    if (!hasEnded) endedAt = now;
    hasEnded = true;
    if (levels.master >= kSilentMeanSquare) {
      isSilent = false;
    } else if (!isSilent) {
      isSilent = true;
      silentSince = now;
    }
    if ((isSilent && now - silentSince >= kSilentFor) || now - endedAt >= kTailLimit) break;
  }

  const bool atOnce = quit && fadeOut(ui ? &terminal : nullptr);
  if (!atOnce) drain();
  if (ui) std::printf("\n");
  terminal.leave();
  soundClose();
  if (o.verbose) std::fprintf(stderr, "ember: %u underruns\n", soundUnderruns());
  if (const int sig = quitSignal()) throw ToolError(std::string("stopped by SIG") + sigabbrev_np(sig), 128 + sig);
}

}  // namespace ember::tool
