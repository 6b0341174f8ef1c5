// ember render: plays a song through the player from a start time and writes what it produced,
// as 32-bit float WAV, 16-bit WAV, or headerless little-endian samples.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "audio/pcm.h"
#include "player/player.h"
#include "song_input.h"
#include "songlib/file_io.h"
#include "songlib/song_model.h"

namespace ember::tool {
namespace {

constexpr int32_t kRateMax = 96468;  // highest rate whose control frame fits the engine's blocks
// Lowest rate the tool renders at: from there up the filters and oscillators stay in their stable
// range; far below it songs come out loud and distorted.
constexpr int32_t kRateMin = 8000;
constexpr float kQuietLevel = 3.16227766e-05f;  // -90 dBFS: 10^(-90/20)
constexpr uint64_t kTailSecondsMax = 30;  // after the end, at most this much more
constexpr uint64_t kFadeCall = 1u << 20;  // frames per render call during a fade

// The rates render takes, as its help and its error say them.
std::string rateRange() { return std::to_string(kRateMin) + " to " + std::to_string(kRateMax); }

struct RenderOptions {
  std::string song;
  std::string output;
  int32_t rate = 44100;
  int32_t startMs = 0;
  std::optional<int64_t> frames;
  std::optional<int64_t> lengthMs;
  std::optional<int64_t> fadeAtMs;
  std::optional<int32_t> fadeMs;
  uint32_t chunk = 4096;
  uint32_t seed = 0;
  bool raw = false;
  bool pcm16 = false;
};

uint64_t msToFrames(int64_t ms, int32_t rate) {
  return static_cast<uint64_t>(ms) * static_cast<uint64_t>(rate) / 1000u;
}

// The WAV header, written by hand: libsndfile cannot write WAV to a pipe, and its float header
// (a 16-byte fmt chunk) lacks the extension size that non-PCM formats carry, which readers such
// as sox warn about. Float: fmt of 18 bytes (extension size 0) and a fact chunk; PCM: the plain
// 16-byte fmt. A stream of unknown length gets the data size 0x7FFFF000, which readers take as
// "unspecified": they read to the end.
constexpr uint64_t kWavSizeMax = 0xFFFFFFFFu;  // RIFF sizes are 32-bit
constexpr uint64_t kWavSizeUnknown = 0x7FFFF000u;  // the conventional unspecified data size

struct WavLayout {
  bool pcm16;
  uint32_t frameBytes() const { return pcm16 ? 4u : 8u; }
  uint32_t headerBytes() const { return pcm16 ? 44u : 58u; }
  // The RIFF size for dataBytes of samples: everything after the first 8 bytes.
  uint64_t riffSize(uint64_t dataBytes) const { return headerBytes() - 8u + dataBytes; }
};

std::vector<uint8_t> wavHeader(const WavLayout& w, int32_t rate, std::optional<uint64_t> frames) {
  std::vector<uint8_t> h;
  auto u16 = [&](uint32_t v) {
    h.push_back(static_cast<uint8_t>(v));
    h.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint64_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(t[i]));
  };
  const uint64_t data = frames ? *frames * w.frameBytes() : kWavSizeUnknown;
  tag("RIFF");
  u32(w.riffSize(data));
  tag("WAVE");
  tag("fmt ");
  u32(w.pcm16 ? 16u : 18u);
  u16(w.pcm16 ? 1u : 3u);  // PCM or IEEE float
  u16(2u);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint64_t>(rate) * w.frameBytes());
  u16(w.frameBytes());
  u16(w.pcm16 ? 16u : 32u);
  if (!w.pcm16) {
    u16(0u);  // no extension
    tag("fact");
    u32(4u);
    u32(data / w.frameBytes());
  }
  tag("data");
  u32(data);
  return h;
}

// Writes frames to the output (see songlib::OutputFile: a stream in place, a regular file through
// a temporary file), as WAV or raw samples. A seekable output gets its header completed at the
// end; a stream gets the sizes at the start when the length is known, all ones otherwise.
class RenderOutput {
 public:
  RenderOutput(const RenderOptions& o, std::optional<uint64_t> frames)
      : out_(o.output), raw_(o.raw), pcm16_(o.pcm16), rate_(o.rate) {
    if (!raw_) {
      const WavLayout w{pcm16_};
      out_.write(wavHeader(w, rate_, out_.seekable() ? std::nullopt : frames).data(), w.headerBytes());
    }
  }

  void write(const float* samples, size_t frames) {
    const size_t count = 2 * frames;
    if (pcm16_) {
      pcm_.resize(count);
      pcm16FromFloats(samples, static_cast<uint32_t>(count), pcm_.data(), PCM_FULL_SCALE);
      out_.write(pcm_.data(), count * sizeof(int16_t));
    } else {
      out_.write(samples, count * sizeof(float));
    }
    frames_ += frames;
  }

  void commit() {
    if (!raw_ && out_.seekable()) {
      const std::vector<uint8_t> h = wavHeader(WavLayout{pcm16_}, rate_, frames_);
      out_.writeAt(0, h.data(), h.size());
    }
    out_.commit();
  }

 private:
  songlib::OutputFile out_;
  bool raw_, pcm16_;
  int32_t rate_;
  uint64_t frames_ = 0;
  std::vector<int16_t> pcm_;
};

// A progress bar on stderr when it is a terminal, drawn once the render has taken a second,
// redrawn at most every 1/10 s of audio. total 0: no known length, a running count of seconds.
class Progress {
 public:
  Progress(uint64_t total, int32_t rate)
      : on_(::isatty(2) == 1), total_(total), rate_(rate), start_(std::chrono::steady_clock::now()) {}
  void update(uint64_t done) {
    if (!on_ || done < next_) return;
    next_ = done + static_cast<uint64_t>(rate_) / 10;
    if (!shown_) {
      if (std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
      shown_ = true;
    }
    double seconds = static_cast<double>(done) / rate_;
    if (total_ > 0) {
      const int width = 30;
      const uint64_t shown = std::min(done, total_);
      int filled = static_cast<int>(width * shown / total_);
      std::fprintf(stderr, "\r[%-*.*s] %3d%% %7.1f s", width, filled, "##############################",
                   static_cast<int>(100 * shown / total_), seconds);
    } else {
      std::fprintf(stderr, "\rrendering %7.1f s", seconds);
    }
    std::fflush(stderr);
  }
  void finish(uint64_t done) {
    if (!on_ || !shown_) return;
    next_ = 0;
    if (total_ > 0) total_ = done;
    update(done);
    std::fprintf(stderr, "\n");
  }

 private:
  bool on_;
  bool shown_ = false;
  uint64_t total_;
  int32_t rate_;
  std::chrono::steady_clock::time_point start_;
  uint64_t next_ = 0;
};

// The time of the song's last event in ms, from its tempo map; empty when it cannot be told.
std::optional<uint64_t> songEndMs(const std::vector<uint8_t>& image) {
  songlib::SongModel m;
  try {
    m = songlib::decodeSong(image);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  uint64_t last = 0;
  for (const songlib::Track& t : m.channels) {
    if (!t.notes.empty()) last = std::max(last, t.notes.back().tick);
    if (!t.programs.empty()) last = std::max(last, t.programs.back().tick);
    if (!t.bends.empty()) last = std::max(last, t.bends.back().tick);
    for (const auto& c : t.controllers) {
      if (!c.empty()) last = std::max(last, c.back().tick);
    }
  }
  // Microseconds: each tempo entry's span of ticks at its tempo, the last one up to the end.
  double us = 0.0;
  uint64_t tick = 0;
  uint32_t usPerQuarter = 500000;
  for (const songlib::TempoEntry& e : m.tempo) {
    if (e.tick >= last) break;
    us += static_cast<double>(e.tick - tick) * usPerQuarter / m.division;
    tick = e.tick;
    usPerQuarter = e.usPerQuarter;
  }
  us += static_cast<double>(last - tick) * usPerQuarter / m.division;
  return static_cast<uint64_t>(us / 1000.0);
}

std::string clockTime(uint64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

// The end rule when no length is given: the song has ended (or the fade has stopped it) and the
// output has stayed below -90 dBFS for one second, or 30 s have passed since the end. Decided
// frame by frame, so it does not depend on how the frames were cut into calls.
struct EndRule {
  uint64_t quietRun = 0;
  uint64_t rate;
  // The frame at which playback ended, once known.
  std::optional<uint64_t> endFrame;

  static bool quiet(const float* block, size_t i) {
    return std::fabs(block[2 * i]) < kQuietLevel && std::fabs(block[2 * i + 1]) < kQuietLevel;
  }

  // Frames of block (starting at output frame first) to keep; fewer than frames means done.
  size_t keep(const float* block, size_t frames, uint64_t first) {
    if (!endFrame) {
      // Playing on: every frame is kept, and only the quiet run at the block's end counts.
      size_t loud = frames;
      while (loud > 0 && quiet(block, loud - 1)) --loud;
      quietRun = loud == 0 ? quietRun + frames : frames - loud;
      return frames;
    }
    for (size_t i = 0; i < frames; ++i) {
      uint64_t at = first + i;
      if (at >= *endFrame && (quietRun >= rate || at - *endFrame >= kTailSecondsMax * rate)) return i;
      quietRun = quiet(block, i) ? quietRun + 1 : 0;
    }
    return frames;
  }
};

// The output frame at which playback ended, after a call that rendered up to output frame done.
// During the call that emitted the song's last events the player rendered on with all ones as
// its step budget, counting it down by every frame after the end; a stop shows at a call's end.
std::optional<uint64_t> playbackEnd(uint64_t done, uint32_t stateBefore) {
  const Player& p = thePlayer();
  uint32_t state = p.playState.load();
  if (state == PLAY_PLAYING) return std::nullopt;
  if (state == PLAY_ENDED && stateBefore == PLAY_PLAYING) return done - (0xFFFFFFFFu - p.stepSamplesLeft);
  return done;
}

void run(const RenderOptions& o) {
  if (o.rate < kRateMin || o.rate > kRateMax) throw ToolError("--rate must be " + rateRange() + " Hz", 2);
  if (o.chunk == 0) throw ToolError("--chunk must be at least 1", 2);
  if (o.startMs < 0) throw ToolError("--start must not be negative", 2);
  if (o.fadeAtMs.has_value() != o.fadeMs.has_value()) throw ToolError("--fade-at and --fade go together", 2);
  if (o.fadeAtMs && (*o.fadeAtMs < 0 || *o.fadeMs < 0)) throw ToolError("fade times must not be negative", 2);
  if (o.lengthMs && *o.lengthMs < 0) throw ToolError("--length must not be negative", 2);

  if (o.frames && *o.frames < 0) throw ToolError("--frames must not be negative", 2);
  refuseOutputOverInput(o.output, o.song);

  SongInput in = readSongInput(o.song);
  synthUseFixedSeed(o.seed);
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(in.bytes.data(), in.bytes.size(), static_cast<uint32_t>(o.rate), error)) {
    throw ToolError(in.name + ": not a song image: " + error, 2);
  }
  playerPlay(o.startMs);

  std::optional<uint64_t> limit;
  if (o.frames) limit = static_cast<uint64_t>(*o.frames);
  if (o.lengthMs) limit = msToFrames(*o.lengthMs, o.rate);
  std::optional<uint64_t> fadeAt;
  if (o.fadeAtMs) fadeAt = msToFrames(*o.fadeAtMs, o.rate);
  const uint64_t fadeFrames = o.fadeMs ? msToFrames(*o.fadeMs, o.rate) : 0;

  // What the output will hold: the length given, or the song up to its last event and at most
  // the tail the end rule allows after it (a fade ends it earlier).
  uint64_t expected = 0, most = 0;
  if (limit) {
    expected = most = *limit;
  } else if (const std::optional<uint64_t> endMs = songEndMs(in.bytes)) {
    const uint64_t start = static_cast<uint64_t>(o.startMs);
    expected = msToFrames(static_cast<int64_t>(std::max(*endMs, start) - start), o.rate);
    most = expected + (kTailSecondsMax + 1) * static_cast<uint64_t>(o.rate);
    if (fadeAt) most = std::min(most, *fadeAt + fadeFrames + 1);
  }
  const WavLayout layout{o.pcm16};
  if (!o.raw && most > (kWavSizeMax - layout.riffSize(0)) / layout.frameBytes()) {
    throw ToolError(o.output + ": " + clockTime(most / static_cast<uint64_t>(o.rate)) + " of audio would pass the " +
                        "4 GiB a WAV file can hold; render a part (--length, --start) or use --raw",
                    2);
  }
  if (expected / static_cast<uint64_t>(o.rate) > 3600) {
    const uint64_t bytes = expected * layout.frameBytes();
    std::fprintf(stderr, "ember: rendering %s of audio (%.1f GB)\n",
                 clockTime(expected / static_cast<uint64_t>(o.rate)).c_str(), static_cast<double>(bytes) / 1e9);
  }

  RenderOutput out(o, limit);
  Progress progress(expected, o.rate);
  EndRule end{0, static_cast<uint64_t>(o.rate), std::nullopt};
  if (thePlayer().playState.load() != PLAY_PLAYING) end.endFrame = 0;  // started past the end
  std::vector<float> block;
  uint64_t done = 0;
  uint64_t fadeEnd = 0;  // the frame after the fade's last, once it has started
  for (;;) {
    uint64_t n = o.chunk;
    // The fade is rendered in calls of kFadeCall frames counted from its first frame, whatever
    // the chunk size: the player keeps its gain in double only within a call and rounds it to
    // float between calls, so this keeps the output independent of the chunk size.
    if (fadeAt && done == *fadeAt && fadeEnd == 0) {
      playerStop(*o.fadeMs);
      fadeEnd = done + fadeFrames + 1;  // the gain reaches 0 within one frame after its length
    }
    if (done < fadeEnd) {
      n = std::min<uint64_t>(kFadeCall, fadeEnd - done);
    } else if (fadeAt && done < *fadeAt) {
      n = std::min<uint64_t>(n, *fadeAt - done);
    }
    if (limit) n = std::min<uint64_t>(n, *limit - done);
    if (n == 0) break;
    block.resize(2 * n);
    uint32_t before = thePlayer().playState.load();
    playerRender(block.data(), static_cast<uint32_t>(n), 0);
    if (!end.endFrame) end.endFrame = playbackEnd(done + n, before);
    size_t keep = limit ? n : end.keep(block.data(), n, done);
    out.write(block.data(), keep);
    done += keep;
    progress.update(done);
    if (keep < n) break;
  }
  out.commit();
  progress.finish(done);
}

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("render", "Render a song to a WAV or raw file");
  auto o = std::make_shared<RenderOptions>();
  addSongArgument(cmd, o->song);
  addOutputOption(cmd, o->output, "file to write");
  cmd->add_option("--rate", o->rate, "sample rate in Hz, " + rateRange() + " (default 44100)");
  cmd->add_option("--start", o->startMs, "start time in ms, as playback starts from it");
  auto* frames = cmd->add_option("--frames", o->frames, "frames to write");
  auto* length = cmd->add_option("--length", o->lengthMs, "length to write in ms");
  frames->excludes(length);
  cmd->add_option("--fade-at", o->fadeAtMs, "time in the output (ms) at which a fade starts");
  cmd->add_option("--fade", o->fadeMs, "length of that fade in ms");
  cmd->add_option("--chunk", o->chunk, "frames per render call (default 4096; does not change the output)");
  cmd->add_option("--seed", o->seed, "seed of every LFO sample-and-hold (default 0)");
  cmd->add_flag("--raw", o->raw, "headerless little-endian samples, interleaved");
  cmd->add_flag("--pcm16", o->pcm16, "16-bit samples, converted as the sound output converts them");
  cmd->footer(
      "Without --frames or --length, rendering goes on until the song has ended and the output has "
      "stayed below -90 dBFS for one second, at most 30 s after the end.");
  cmd->callback([o] { run(*o); });
}

const VerbRegistration reg("render", setup);

}  // namespace
}  // namespace ember::tool
