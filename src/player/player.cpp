// Playback control: load, play with a silent seek, stop with a linear fade, and the render loop
// that alternates engine samples with sequencer steps so every event lands on its own sample.
#include "player/player.h"

#include <cstdlib>
#include <cstring>

namespace ember {

namespace {

constexpr uint32_t NO_STEP = 0xFFFFFFFFu;  // stepSamplesLeft once the song has ended

// time x sampleRate / timeUnits: a signed 32 x 32 to 64-bit product, signed division, the
// quotient kept to 32 bits.
int32_t timeToSamples(int32_t time) {
  const Player& p = thePlayer();
  int64_t product = static_cast<int64_t>(time) * static_cast<int32_t>(p.sampleRate);
  return static_cast<int32_t>(product / p.timeUnits);
}

inline uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t tempoEntryDiff(const uint8_t* map, uint32_t n, uint32_t i) {
  return static_cast<uint32_t>(map[i]) | static_cast<uint32_t>(map[n + i]) << 8 |
         static_cast<uint32_t>(map[2 * static_cast<size_t>(n) + i]) << 16;
}

TimelineEntry* timelineTable = nullptr;  // the one table the front end keeps

}  // namespace

Player& thePlayer() {
  static constinit Player player{};  // constant-initialised: no guard, no constructor at start-up
  return player;
}

SynthState& playerSynthState() {
  static SynthState state;
  return state;
}

void playerInit(int32_t timeUnits) {
  Player& p = thePlayer();
  p.songLoaded = 0;
  p.timeUnits = timeUnits;
}

int playerLoad(const uint8_t* image, uint32_t sampleRate) {
  Player& p = thePlayer();
  if (p.songLoaded) playerUnload();
  p.sampleRate = sampleRate;
  if (!songParse(p.song, image)) return 0;
  sequencerReset();
  p.songLoaded = 1;
  return 1;
}

int playerLoadChecked(const uint8_t* image, size_t size, uint32_t sampleRate, std::string& error) {
  Player& p = thePlayer();
  if (p.songLoaded) playerUnload();
  p.sampleRate = sampleRate;
  if (!songParseChecked(p.song, image, size, error)) return 0;
  sequencerReset();
  p.songLoaded = 1;
  return 1;
}

void playerUnload() {
  Player& p = thePlayer();
  if (!p.songLoaded) return;
  if (p.playState.load() != PLAY_STOPPED) playerStop(0);
  p.songLoaded = 0;
}

void playerPlay(int32_t startTime) {
  Player& p = thePlayer();
  if (!p.songLoaded || p.sampleRate == 0 || startTime < 0) return;
  playerStop(0);
  sequencerReset();
  p.songLoaded = 0;  // a render during the seek produces silence and leaves the engine alone
  uint32_t target = static_cast<uint32_t>(timeToSamples(startTime));
  p.playState.store(PLAY_PLAYING);
  p.stepSamplesLeft = 0;
  p.stepRemainder = 0;
  uint32_t skipped = 0;
  if (target != 0) {
    // Every event up to the step that holds the target reaches the engine; no sample is rendered.
    while (p.playState.load() == PLAY_PLAYING) {
      skipped += p.stepSamplesLeft;
      sequencerStep();
      p.stepSamplesLeft = p.playState.load() == PLAY_PLAYING ? sequencerStepLength() : NO_STEP;
      if (skipped + p.stepSamplesLeft >= target) break;
    }
  }
  p.fadeGain.store(1.0f);
  p.songLoaded = 1;
  p.stepSamplesLeft = p.stepSamplesLeft + skipped - target;  // the rest of the current step
  p.fadeStep.store(0.0f);
}

void playerStop(int32_t fadeTime) {
  Player& p = thePlayer();
  if (!p.songLoaded || fadeTime < 0) return;
  if (fadeTime == 0) {
    p.playState.store(PLAY_STOPPED);
    return;
  }
  uint32_t n = static_cast<uint32_t>(timeToSamples(fadeTime));
  if (n == 0) {  // a fade shorter than one sample (rates below 1000 Hz) stops at once
    p.playState.store(PLAY_STOPPED);
    return;
  }
  p.fadeStep.store(p.fadeGain.load() / static_cast<float>(n));
}

void playerRender(float* buffer, uint32_t frames, int mix) {
  if (buffer == nullptr) return;
  Player& p = thePlayer();
  SynthState& st = playerSynthState();
  uint32_t state = p.playState.load();
  if (p.songLoaded && state == PLAY_PLAYING) {
    uint32_t remaining = frames;
    float* out = buffer;
    while (remaining != 0) {
      uint32_t k = remaining < p.stepSamplesLeft ? remaining : p.stepSamplesLeft;
      if (k != 0) {
        synthRender(st, out, static_cast<int>(k), nullptr, mix);
        remaining -= k;
        p.stepSamplesLeft -= k;
        out += 2 * static_cast<size_t>(k);
      }
      if (p.stepSamplesLeft == 0) {
        sequencerStep();
        p.stepSamplesLeft = p.playState.load() == PLAY_PLAYING ? sequencerStepLength() : NO_STEP;
      }
    }
  } else if (p.songLoaded && state == PLAY_ENDED) {
    synthRender(st, buffer, static_cast<int>(frames), nullptr, mix);
  } else if (mix == 0) {
    std::memset(buffer, 0, 2 * sizeof(float) * static_cast<size_t>(frames));
  }

  // The fade runs in double through one call, each sample rounded to float once; a float
  // accumulator would drift (a 44100-frame fade would need 44123 frames to reach 0).
  float step = p.fadeStep.load();
  if (step != 0.0f) {
    double g = static_cast<double>(p.fadeGain.load());
    float* s = buffer;
    for (uint32_t i = 0; i < frames; ++i) {
      s[0] = static_cast<float>(static_cast<double>(s[0]) * g);
      s[1] = static_cast<float>(static_cast<double>(s[1]) * g);
      s += 2;
      g = g - static_cast<double>(step);
      if (g < 0.0) g = 0.0;
    }
    float gain = static_cast<float>(g);
    p.fadeGain.store(gain);
    if (gain == 0.0f) playerStop(0);
  }
}

void RenderCallback(void* context, float* buffer, uint32_t frames) {
  (void)context;
  playerRender(buffer, frames, 0);
}

int playerIsPlaying() {
  const Player& p = thePlayer();
  return p.songLoaded && p.playState.load() == PLAY_PLAYING ? 1 : 0;
}

uint32_t playerBuildTimeline(TimelineEntry** out) {
  if (out == nullptr) return 0;
  const Player& p = thePlayer();
  if (!p.songLoaded) {
    *out = nullptr;
    return 0;
  }
  const SongIndex& song = p.song;
  const uint8_t* map = song.tempoMap;
  uint32_t n = song.tempoCount;
  uint32_t division = song.division;

  // One row per thirty-second note: 8 per quarter. Every term is a 32-bit division.
  uint32_t rows = 1;
  uint32_t tick = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t entryTick = tick + tempoEntryDiff(map, n, i);
    rows += 8u * (entryTick - tick) / division;
    tick = entryTick;
  }
  rows += 8u * (song.songLength - tick) / division;

  std::free(timelineTable);
  timelineTable = static_cast<TimelineEntry*>(std::malloc(static_cast<size_t>(rows) * sizeof(TimelineEntry)));
  *out = timelineTable;
  if (timelineTable == nullptr) return 0;  // a table too large to allocate is no table

  double time = 0.0;
  uint32_t bar = 0, slot = 0, slotsPerBar = 32, tempo = 500000;
  uint32_t entry = 0;
  uint32_t entryTick = n > 0 ? tempoEntryDiff(map, n, 0) : 0;
  for (uint32_t k = 0; k < rows; ++k) {
    if (entry < n && (division * k) >> 3 >= entryTick) {
      int32_t numerator = map[7 * static_cast<size_t>(n) + entry];
      int32_t denominator = map[8 * static_cast<size_t>(n) + entry];
      // A zero denominator is no time signature: the bar keeps its length.
      if (denominator != 0) slotsPerBar = static_cast<uint32_t>(numerator * 32 / denominator);
      tempo = readU32(map + 3 * static_cast<size_t>(n) + 4 * static_cast<size_t>(entry));
      entry += 1;
      if (entry < n) entryTick += tempoEntryDiff(map, n, entry);
    }
    // Truncated toward zero through 64 bits, then kept to the field's 32 bits. Each field of
    // the position is masked to its own bits.
    timelineTable[k].time = static_cast<uint32_t>(static_cast<int64_t>(time));
    timelineTable[k].position = bar << 16 | (slot & 0xFFu) << 8 | (slotsPerBar & 0xFFu);
    slot += 1;
    if (slot == slotsPerBar) {
      slot = 0;
      bar += 1;
    }
    uint32_t unitsTimesTempo = static_cast<uint32_t>(p.timeUnits) * tempo;
    time += static_cast<double>(unitsTimesTempo) * 1.25e-7;  // double on purpose: a thirty-second in time units
  }
  return rows;
}

void playerChannelLevel(int ch, float* left, float* right) {
  synthGetChannelMeter(playerSynthState(), ch, left, right);
}

}  // namespace ember
