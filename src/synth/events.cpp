// Event input: the channel-message stream reader with running status, and the handlers for
// notes, controllers, programs and the reset. Host-fed streams are not trusted: a program
// beyond the patch map, a channel without a patch and a maxPoly of 0 are handled below, and
// no message reads past the stream's end marker.
#include <cstdint>

#include "dsp/fpmode.h"
#include "synth/modmatrix.h"
#include "synth/synth.h"
#include "synth/voice.h"

namespace ember {

namespace {

constexpr uint8_t kStreamEnd = 0xFD;
constexpr uint8_t kReset = 0xFF;

// Reads the count data bytes of a message at p. A message is complete only when all of them
// are data bytes: a status byte in their place (the end marker above all) is left for the
// reader, so an incomplete message is dropped and never reads past the end of the stream.
bool takeData(const uint8_t*& p, int count, uint8_t* data) {
  for (int i = 0; i < count; ++i) {
    if (p[i] & 0x80) {
      p += i;
      return false;
    }
    data[i] = p[i];
  }
  p += count;
  return true;
}

// Releases the lowest-numbered held voice of the channel that plays note k; only that one.
void noteOff(SynthState& state, int ch, int k) {
  if (ch == SPEECH_CHANNEL) speechNoteEnd(state.speech);
  for (int v = 0; v < VOICE_COUNT; ++v) {
    if (state.voiceChannel[v] == ch && state.voices[v].note == k && state.voices[v].gate != 0) {
      voiceKeyOff(state.voices[v]);
      return;
    }
  }
}

// The oldest (smallest stamp) voice among those that pass the filter; -1 when none does.
template <typename Filter>
int oldestVoice(const SynthState& state, Filter pass) {
  int best = -1;
  for (int v = 0; v < VOICE_COUNT; ++v) {
    if (!pass(v)) continue;
    if (best == -1 || state.voiceStamp[v] < state.voiceStamp[best]) best = v;
  }
  return best;
}

// Below the channel's polyphony: the lowest free voice, else the oldest released voice of any
// channel, else the oldest voice of all. At the limit: the channel's oldest released voice,
// else its oldest voice. A stolen voice keeps its state; only its patch's retrigger resets it.
int allocateVoice(const SynthState& state, int ch, int maxPoly) {
  int owned = 0;
  for (int v = 0; v < VOICE_COUNT; ++v) owned += state.voiceChannel[v] == ch ? 1 : 0;
  const Voice* voices = state.voices;
  if (owned < maxPoly) {
    for (int v = 0; v < VOICE_COUNT; ++v) {
      if (state.voiceChannel[v] == -1) return v;
    }
    int v = oldestVoice(state, [&](int i) { return voices[i].gate == 0; });
    if (v != -1) return v;
    return oldestVoice(state, [](int) { return true; });
  }
  int v = oldestVoice(state, [&](int i) { return state.voiceChannel[i] == ch && voices[i].gate == 0; });
  if (v != -1) return v;
  return oldestVoice(state, [&](int i) { return state.voiceChannel[i] == ch; });
}

// With no patch for the channel (its program beyond the map, or no map) the note is ignored.
// A maxPoly of 0 acts as 1.
void noteOn(SynthState& state, int ch, int k, int w) {
  if (ch == SPEECH_CHANNEL) speechNoteStart(state.speech);
  const uint8_t* patch = channelPatch(state, ch);
  if (patch == nullptr) return;
  int maxPoly = patch[PATCH_MAX_POLY];
  if (maxPoly == 0) maxPoly = 1;
  int v = allocateVoice(state, ch, maxPoly);
  state.voiceChannel[v] = ch;
  state.channelLastVoice[ch] = v;
  state.voiceStamp[v] = state.noteCounter;
  state.noteCounter += 1;
  // The voice still holds its previous note's values here; the next frame boundary
  // recomputes everything before any of this note is heard.
  voiceModTick(state, v);
  voiceKeyOn(state.voices[v], k, w);
}

void controllerChange(SynthState& state, int ch, int number, int value) {
  if (number >= 1 && number <= 7) {
    state.channelControls[ch].controller[number] = static_cast<uint8_t>(value);
    if (ch == SPEECH_CHANNEL) speechControl(state.speech, number, value);
  } else if (number == 120) {
    // All sound off: the channel's voices are reset and freed at once.
    for (int v = 0; v < VOICE_COUNT; ++v) {
      if (state.voiceChannel[v] != ch) continue;
      voiceInit(state.voices[v]);
      state.voiceChannel[v] = -1;
    }
  } else if (number >= 123) {
    // All notes off: release only.
    if (ch == SPEECH_CHANNEL) speechNoteEnd(state.speech);
    for (int v = 0; v < VOICE_COUNT; ++v) {
      if (state.voiceChannel[v] == ch) voiceKeyOff(state.voices[v]);
    }
  }
}

// A program beyond the patch map is ignored entirely (program, voices and controllers kept).
// Another valid program frees the channel's voices at once, without reset or release; every
// valid change clears controllers 1..6.
void programChange(SynthState& state, int ch, int program) {
  if (static_cast<uint32_t>(program) >= state.patchCount) return;
  ChannelControls& controls = state.channelControls[ch];
  if (program != controls.program) {
    controls.program = static_cast<uint8_t>(program);
    for (int v = 0; v < VOICE_COUNT; ++v) {
      if (state.voiceChannel[v] == ch) state.voiceChannel[v] = -1;
    }
  }
  for (int m = 1; m <= 6; ++m) controls.controller[m] = 0;
}

}  // namespace

void synthProcessEvents(SynthState& state, const uint8_t* stream) {
  FpModeScope mode;
  const uint8_t* p = stream;
  for (;;) {
    uint8_t b = *p;
    if (b & 0x80) {
      if (b == kStreamEnd) return;
      state.runningStatus = b;
      ++p;
    }
    if ((state.runningStatus & 0x80) == 0) return;
    int status = state.runningStatus;
    int ch = status & 0x0F;
    uint8_t d[2];
    switch (status >> 4) {
      case 0x8:
        if (takeData(p, 2, d)) noteOff(state, ch, d[0]);
        break;
      case 0x9:
        if (takeData(p, 2, d)) {
          if (d[1] == 0) {
            noteOff(state, ch, d[0]);
          } else {
            noteOn(state, ch, d[0], d[1]);
          }
        }
        break;
      case 0xA:
      case 0xE:
        takeData(p, 2, d);
        break;
      case 0xB:
        if (takeData(p, 2, d)) controllerChange(state, ch, d[0], d[1]);
        break;
      case 0xC:
        if (takeData(p, 1, d)) programChange(state, ch, d[0] & 0x7F);
        break;
      case 0xD:
        takeData(p, 1, d);
        break;
      default:
        if (status == kReset) {
          synthInit(state, state.patchMap, state.sampleRate);
        } else {
          // System statuses carry no data: whatever data bytes follow are skipped up to the
          // next status byte.
          while ((*p & 0x80) == 0) ++p;
        }
        break;
    }
  }
}

}  // namespace ember
