// ember render: plays a song through the player from a start time and writes what it produced,
// as 32-bit float WAV, 16-bit WAV, or headerless little-endian samples.
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "audio/soundout.h"
#include "player/player.h"
#include "song_input.h"
#include "songlib/file_io.h"

namespace ember::tool {
namespace {

constexpr int32_t kRateMax = 96468;             // highest rate whose control frame fits the engine's blocks
constexpr float kQuietLevel = 3.16227766e-05f;  // -90 dBFS: 10^(-90/20)
constexpr uint64_t kTailSecondsMax = 30;        // after the end, at most this much more
constexpr uint64_t kFadeCall = 1u << 20;        // frames per render call during a fade

struct RenderOptions {
  std::string song;
  std::string output;
  int32_t rate = 44100;
  int32_t startMs = 0;
  std::optional<uint64_t> frames;
  std::optional<int64_t> lengthMs;
  std::optional<int64_t> fadeAtMs;
  std::optional<int32_t> fadeMs;
  uint32_t chunk = 4096;
  uint32_t seed = 0;
  bool raw = false;
  bool pcm16 = false;
};

uint64_t msToFrames(int64_t ms, int32_t rate) { return static_cast<uint64_t>(ms) * static_cast<uint64_t>(rate) / 1000u; }

// Writes frames to a temporary file beside the target; commit() renames it into place, and a
// writer destroyed without commit() removes it.
class OutputFile {
 public:
  OutputFile(const RenderOptions& o) : target_(o.output), raw_(o.raw), pcm16_(o.pcm16) {
    int fd;
    try {
      fd = songlib::createTempBeside(target_, temp_);
    } catch (const std::runtime_error& e) {
      throw ToolError(e.what(), 1);
    }
    if (raw_) {
      file_ = ::fdopen(fd, "wb");
      if (!file_) {
        ::close(fd);
        fail("cannot open");
      }
    } else {
      SF_INFO info{};
      info.samplerate = o.rate;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | (pcm16_ ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
      sound_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (!sound_) {
        ::close(fd);
        fail(sf_strerror(nullptr));
      }
      // The PEAK chunk carries the time of writing: without it equal renders give equal files.
      sf_command(sound_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
  }
  ~OutputFile() {
    if (committed_) return;
    close();
    ::unlink(temp_.c_str());
  }

  void write(const float* samples, size_t frames) {
    const size_t count = 2 * frames;
    if (pcm16_) {
      pcm_.resize(count);
      convertToPcm16(samples, static_cast<uint32_t>(count), pcm_.data());
      if (raw_ ? std::fwrite(pcm_.data(), sizeof(int16_t), count, file_) != count
               : sf_write_short(sound_, pcm_.data(), static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
        fail("write failed");
      }
    } else if (raw_ ? std::fwrite(samples, sizeof(float), count, file_) != count
                    : sf_write_float(sound_, samples, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
      fail("write failed");
    }
  }

  void commit() {
    if (!close()) fail("write failed");
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) fail(std::strerror(errno));
    committed_ = true;
  }

 private:
  bool close() {
    bool ok = true;
    if (file_) ok = std::fclose(file_) == 0;
    if (sound_) ok = sf_close(sound_) == 0 && ok;
    file_ = nullptr;
    sound_ = nullptr;
    return ok;
  }
  [[noreturn]] void fail(const std::string& why) { throw ToolError(target_ + ": " + why, 1); }

  std::string target_, temp_;
  bool raw_, pcm16_;
  bool committed_ = false;
  FILE* file_ = nullptr;
  SNDFILE* sound_ = nullptr;
  std::vector<int16_t> pcm_;
};

// A progress line on stderr, redrawn at most every 1/10 s of audio when stderr is a terminal.
class Progress {
 public:
  Progress(uint64_t total, int32_t rate) : on_(::isatty(2) == 1), total_(total), rate_(rate) {}
  void update(uint64_t done) {
    if (!on_ || done < next_) return;
    next_ = done + static_cast<uint64_t>(rate_) / 10;
    double seconds = static_cast<double>(done) / rate_;
    if (total_ > 0) {
      const int width = 30;
      int filled = static_cast<int>(width * done / total_);
      std::fprintf(stderr, "\r[%-*.*s] %3d%% %7.1f s", width, filled, "##############################",
                   static_cast<int>(100 * done / total_), seconds);
    } else {
      std::fprintf(stderr, "\rrendering %7.1f s", seconds);
    }
    std::fflush(stderr);
  }
  void finish(uint64_t done) {
    if (!on_) return;
    next_ = 0;
    if (total_ > 0) total_ = done;
    update(done);
    std::fprintf(stderr, "\n");
  }

 private:
  bool on_;
  uint64_t total_;
  int32_t rate_;
  uint64_t next_ = 0;
};

// The end rule when no length is given: the song has ended (or the fade has stopped it) and the
// output has stayed below -90 dBFS for one second, or 30 s have passed since the end. Decided
// frame by frame, so it does not depend on how the frames were cut into calls.
struct EndRule {
  uint64_t quietRun = 0;
  uint64_t rate;
  // The frame at which playback ended, once known.
  std::optional<uint64_t> endFrame;

  // Frames of block (starting at output frame first) to keep; fewer than frames means done.
  size_t keep(const float* block, size_t frames, uint64_t first) {
    for (size_t i = 0; i < frames; ++i) {
      uint64_t at = first + i;
      if (endFrame && at >= *endFrame && (quietRun >= rate || at - *endFrame >= kTailSecondsMax * rate)) return i;
      bool quiet = std::fabs(block[2 * i]) < kQuietLevel && std::fabs(block[2 * i + 1]) < kQuietLevel;
      quietRun = quiet ? quietRun + 1 : 0;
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
  if (o.rate < 1 || o.rate > kRateMax) throw ToolError("--rate must be 1 to " + std::to_string(kRateMax) + " Hz", 2);
  if (o.chunk == 0) throw ToolError("--chunk must be at least 1", 2);
  if (o.startMs < 0) throw ToolError("--start must not be negative", 2);
  if (o.fadeAtMs.has_value() != o.fadeMs.has_value()) throw ToolError("--fade-at and --fade go together", 2);
  if (o.fadeAtMs && (*o.fadeAtMs < 0 || *o.fadeMs < 0)) throw ToolError("fade times must not be negative", 2);
  if (o.lengthMs && *o.lengthMs < 0) throw ToolError("--length must not be negative", 2);

  SongInput in = readSongInput(o.song);
  synthUseFixedSeed(o.seed);
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(in.bytes.data(), in.bytes.size(), static_cast<uint32_t>(o.rate), error)) {
    throw ToolError(in.name + ": not a song image: " + error, 2);
  }
  playerPlay(o.startMs);

  std::optional<uint64_t> limit = o.frames;
  if (o.lengthMs) limit = msToFrames(*o.lengthMs, o.rate);
  std::optional<uint64_t> fadeAt;
  if (o.fadeAtMs) fadeAt = msToFrames(*o.fadeAtMs, o.rate);
  const uint64_t fadeFrames = o.fadeMs ? msToFrames(*o.fadeMs, o.rate) : 0;

  OutputFile out(o);
  Progress progress(limit.value_or(0), o.rate);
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
  cmd->add_option("-o,--output", o->output, "file to write")->required();
  cmd->add_option("--rate", o->rate, "sample rate in Hz (default 44100)");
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
