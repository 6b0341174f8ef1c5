// Event stream generator: each step jumps to the smallest pending tick, writes every message due
// there into the stream (program, controllers 1..7, bend, then notes, channel by channel) and
// hands it to the engine.
#include "player/sequencer.h"

#include "player/player.h"
#include "synth/synth.h"

namespace ember {

namespace {

constexpr uint32_t NO_TICK = 0xFFFFFFFFu;
constexpr uint32_t DEFAULT_TEMPO_FACTOR = 5000;  // x sampleRate: 500000 us per quarter, before the /100
constexpr int NO_STATUS = -1;

// The 24-bit tick difference of the event at p in a list of count events (three planes).
inline uint32_t tickDiff(const uint8_t* p, uint32_t count) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[count]) << 8 |
         static_cast<uint32_t>(p[2 * static_cast<size_t>(count)]) << 16;
}

inline uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The stream being written by one step. A message is written only when it fits with the
// terminator after it; the first one that does not marks the stream full, and everything still
// due at this tick stays pending. The next step then runs at the same tick, zero samples later,
// and carries on where this one stopped, so a tick of any size reaches the engine whole, in
// order, across consecutive streams.
struct StreamWriter {
  uint8_t* out;
  int pos;
  int lastStatus;
  bool full;

  // Writes status (unless it repeats the last one) and count data bytes; false when full.
  bool message(int status, uint8_t d0, uint8_t d1, int count) {
    if (full) return false;
    int need = (status != lastStatus ? 1 : 0) + count;
    if (pos + need + 1 > STREAM_BYTES) {
      full = true;
      return false;
    }
    if (status != lastStatus) {
      out[pos++] = static_cast<uint8_t>(status);
      lastStatus = status;
    }
    out[pos++] = d0;
    if (count == 2) out[pos++] = d1;
    return true;
  }
};

// Consumes the event at the cursor: index and position advance, and the next tick is read.
inline void advance(ListCursor& c, uint32_t count, uint32_t currentTick) {
  c.index += 1;
  c.position += 1;
  if (c.index < count) c.nextTick = currentTick + tickDiff(c.position, count);
}

inline bool due(const ListCursor& c, uint32_t count, uint32_t currentTick) {
  return c.index < count && c.nextTick == currentTick;
}

inline void pending(const ListCursor& c, uint32_t count, uint32_t& nextTick) {
  if (c.index < count && c.nextTick < nextTick) nextTick = c.nextTick;
}

// One message with a single value plane (program or controller): plane 3 of the list.
void stepSingle(StreamWriter& w, ListCursor& c, uint32_t count, uint32_t currentTick, int status, int controller) {
  if (!due(c, count, currentTick)) return;
  uint8_t value = static_cast<uint8_t>(c.value[0] + c.position[3 * static_cast<size_t>(count)]);
  bool written = controller < 0 ? w.message(status, value, 0, 1)
                                : w.message(status, static_cast<uint8_t>(controller), value, 2);
  if (!written) return;
  c.value[0] = value;
  advance(c, count, currentTick);
}

// Bend and note messages: two value planes, 3 and 4 of the list.
bool stepDouble(StreamWriter& w, ListCursor& c, uint32_t count, uint32_t currentTick, int status) {
  uint8_t v0 = static_cast<uint8_t>(c.value[0] + c.position[3 * static_cast<size_t>(count)]);
  uint8_t v1 = static_cast<uint8_t>(c.value[1] + c.position[4 * static_cast<size_t>(count)]);
  if (!w.message(status, v0, v1, 2)) return false;
  c.value[0] = v0;
  c.value[1] = v1;
  advance(c, count, currentTick);
  return true;
}

}  // namespace

void sequencerReset() {
  Player& p = thePlayer();
  Sequencer& s = p.sequencer;
  const SongIndex& song = p.song;
  s.nextTick = NO_TICK;
  s.currentTick = 0;
  s.tempoIndex = 0;
  if (song.tempoCount > 0) {
    s.tempoTick = tickDiff(song.tempoMap, song.tempoCount);
    if (s.tempoTick < s.nextTick) s.nextTick = s.tempoTick;
  }
  for (int ch = 0; ch < 16; ++ch) {
    const TrackIndex& t = song.tracks[ch];
    if (t.count[LIST_NOTES] == 0) continue;
    for (int list = 0; list < TRACK_LIST_COUNT; ++list) {
      ListCursor& c = s.channels[ch].lists[list];
      c.position = t.list[list];
      c.index = 0;
      c.value[0] = 0;
      c.value[1] = 0;
      if (t.count[list] > 0) {
        c.nextTick = tickDiff(c.position, t.count[list]) + s.currentTick;
        if (c.nextTick < s.nextTick) s.nextTick = c.nextTick;
      }
    }
  }
  s.tempoFactor = p.sampleRate * DEFAULT_TEMPO_FACTOR;
  p.stepRemainder = 0;
  if (p.sampleRate != 0) {
    SynthState& st = playerSynthState();
    synthInit(st, song.patchMapData, static_cast<int32_t>(p.sampleRate));
    synthSetGlobals(st, song.globalParamsData);
    speechInstall(st.speech, song.speechSlots);
  }
}

void sequencerStep() {
  Player& p = thePlayer();
  if (p.playState.load() != PLAY_PLAYING) return;
  Sequencer& s = p.sequencer;
  const SongIndex& song = p.song;
  uint32_t currentTick = s.nextTick;
  uint32_t nextTick = NO_TICK;
  s.currentTick = currentTick;
  StreamWriter w{s.stream, 0, NO_STATUS, false};

  // Tempo: at most one entry per step; tempoFactor is a 32-bit product and wraps for tempos
  // above about 9.7 s per quarter at 44.1 kHz (the step lengths are then those of the wrapped value).
  uint32_t n = song.tempoCount;
  if (s.tempoIndex < n && s.tempoTick == currentTick) {
    const uint8_t* map = song.tempoMap;
    uint32_t usPerQuarter = readU32(map + 3 * static_cast<size_t>(n) + 4 * static_cast<size_t>(s.tempoIndex));
    s.tempoFactor = (p.sampleRate / 100u) * usPerQuarter;
    s.tempoIndex += 1;
    if (s.tempoIndex < n) s.tempoTick = currentTick + tickDiff(map + s.tempoIndex, n);
  }
  if (s.tempoIndex < n && s.tempoTick < nextTick) nextTick = s.tempoTick;

  for (int ch = 0; ch < 16; ++ch) {
    const TrackIndex& t = song.tracks[ch];
    if (t.count[LIST_NOTES] == 0) continue;
    ChannelCursor& cc = s.channels[ch];

    ListCursor& prog = cc.lists[LIST_PROGRAM];
    stepSingle(w, prog, t.count[LIST_PROGRAM], currentTick, 0xC0 + ch, -1);
    pending(prog, t.count[LIST_PROGRAM], nextTick);

    for (int m = 1; m <= 7; ++m) {
      int list = LIST_CONTROLLER1 + m - 1;
      ListCursor& c = cc.lists[list];
      stepSingle(w, c, t.count[list], currentTick, 0xB0 + ch, m);
      pending(c, t.count[list], nextTick);
    }

    ListCursor& bend = cc.lists[LIST_BEND];
    if (due(bend, t.count[LIST_BEND], currentTick)) stepDouble(w, bend, t.count[LIST_BEND], currentTick, 0xE0 + ch);
    pending(bend, t.count[LIST_BEND], nextTick);

    ListCursor& notes = cc.lists[LIST_NOTES];
    uint32_t noteCount = t.count[LIST_NOTES];
    while (due(notes, noteCount, currentTick)) {
      if (!stepDouble(w, notes, noteCount, currentTick, 0x90 + ch)) break;
    }
    pending(notes, noteCount, nextTick);
  }

  s.stream[w.pos] = STREAM_END;
  s.nextTick = nextTick;
  synthProcessEvents(playerSynthState(), s.stream);
  if (nextTick == NO_TICK) p.playState.store(PLAY_ENDED);
}

uint32_t sequencerStepLength() {
  Player& p = thePlayer();
  const Sequencer& s = p.sequencer;
  uint32_t divisionScaled = p.song.divisionScaled;
  uint64_t product = static_cast<uint64_t>(s.nextTick - s.currentTick) * s.tempoFactor;
  // The quotient is kept to 32 bits, like the counters it feeds.
  uint32_t samples = static_cast<uint32_t>(product / divisionScaled);
  uint32_t remainder = static_cast<uint32_t>(product % divisionScaled);
  p.stepRemainder = p.stepRemainder + remainder;
  if (p.stepRemainder >= divisionScaled) {
    p.stepRemainder -= divisionScaled;
    samples += 1;
  }
  return samples;
}

}  // namespace ember
