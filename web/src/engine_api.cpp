// The engine as a bare WebAssembly module: the player's operations as C exports over one song
// held in the module's own memory. The same module renders in the AudioWorklet, in the page for
// the offline render, and in Node for the bit-identity tests; its output is the native
// `ember render` output, frame for frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "player/player.h"
#include "player/song.h"
#include "synth/synth.h"

namespace {

constexpr uint32_t kBufferFrames = 4096;  // most frames per render call
float gBuffer[2 * kBufferFrames];
uint8_t* gImage = nullptr;  // the loaded song, owned here: the player reads it in place
uint32_t gImageSize = 0;
std::string gError;
uint32_t gRate = 44100;
uint64_t gFrames = 0;  // frames rendered since the last play

}  // namespace

using namespace ember;

extern "C" {

// A buffer for the caller to fill with a song image before ember_load.
uint8_t* ember_alloc(uint32_t size) { return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)); }
void ember_free(uint8_t* p) { std::free(p); }

// Takes ownership of image (from ember_alloc) and loads it: 1 when accepted. On rejection the
// previous song stays loaded and ember_error says why.
int ember_load(uint8_t* image, uint32_t size, uint32_t rate, uint32_t seed) {
  // Checked first on its own, so that a rejected image leaves the current song playing.
  SongIndex probe;
  if (!songParseChecked(probe, image, size, gError)) {
    std::free(image);
    return 0;
  }
  synthUseFixedSeed(seed);  // the LFOs' sample-and-hold seed, as `ember render --seed` sets it
  playerInit(1000);
  if (!playerLoadChecked(image, size, rate, gError)) {
    std::free(image);
    return 0;
  }
  std::free(gImage);
  gImage = image;
  gImageSize = size;
  gRate = rate;
  gFrames = 0;
  synthSetMeterMode(playerSynthState(), 1);
  return 1;
}

const char* ember_error() { return gError.c_str(); }

// Where the loaded image lies in memory, so that the host can change a patch byte in place:
// the engine rebuilds its voices from the patch at every frame boundary.
uint8_t* ember_image() { return gImage; }
uint32_t ember_image_size() { return gImageSize; }
uint32_t ember_patch_map_offset() { return gImage ? static_cast<uint32_t>(thePlayer().song.patchMapData - gImage) : 0; }

void ember_play(int32_t ms) {
  playerPlay(ms);
  gFrames = static_cast<uint64_t>(ms < 0 ? 0 : ms) * gRate / 1000u;
}
void ember_stop(int32_t fadeMs) { playerStop(fadeMs); }
int ember_is_playing() { return playerIsPlaying(); }
uint32_t ember_play_state() { return thePlayer().playState.load(); }

// Renders frames (at most 4096) into the module's buffer, interleaved stereo.
float* ember_render(uint32_t frames) {
  if (frames > kBufferFrames) frames = kBufferFrames;
  playerRender(gBuffer, frames, 0);
  gFrames += frames;
  return gBuffer;
}
float* ember_buffer() { return gBuffer; }

// While paused: the engine alone, with the song's sequencer held where it is, so that notes
// from the keyboard sound and released notes ring out. The position does not move.
float* ember_render_synth(uint32_t frames) {
  if (frames > kBufferFrames) frames = kBufferFrames;
  if (gImage) {
    synthRender(playerSynthState(), gBuffer, static_cast<int>(frames), nullptr, 0);
  } else {
    std::memset(gBuffer, 0, sizeof(float) * 2 * frames);
  }
  return gBuffer;
}

// Releases every note on every channel (a pause must not leave the song's notes hanging).
void ember_all_notes_off() {
  uint8_t stream[3 * 128 + 1];
  for (uint32_t ch = 0; ch < 16; ++ch) {
    for (uint32_t n = 0; n < 128; ++n) {
      stream[3 * n] = static_cast<uint8_t>(0x90 | ch);
      stream[3 * n + 1] = static_cast<uint8_t>(n);
      stream[3 * n + 2] = 0;
    }
    stream[3 * 128] = 0xFD;
    synthProcessEvents(playerSynthState(), stream);
  }
}

// Playback position in ms since the start of the song.
double ember_position_ms() { return static_cast<double>(gFrames) * 1000.0 / static_cast<double>(gRate); }
uint32_t ember_song_length_ticks() { return thePlayer().song.songLength; }

// Mean-square meter of a channel (0..15) or, for 16, of the master; into out[0], out[1].
void ember_level(int ch, float* out) {
  if (ch >= 0 && ch < 16) {
    playerChannelLevel(ch, &out[0], &out[1]);
  } else {
    synthGetMasterMeter(playerSynthState(), &out[0], &out[1]);
  }
}

// The timeline: rows of (time in ms, bar << 16 | thirty-second << 8 | per bar).
uint32_t* ember_timeline(uint32_t* rows) {
  TimelineEntry* table = nullptr;
  *rows = playerBuildTimeline(&table);
  static_assert(sizeof(TimelineEntry) == 8);
  return reinterpret_cast<uint32_t*>(table);
}

// A note from the keyboard or MIDI on channel ch (velocity 0 releases it); heard from the next
// frame. Program changes come the same way (0xC0).
void ember_message(uint32_t status, uint32_t data1, uint32_t data2) {
  uint8_t stream[4] = {static_cast<uint8_t>(status), static_cast<uint8_t>(data1 & 0x7F),
                       static_cast<uint8_t>(data2 & 0x7F), 0xFD};
  if ((status & 0xF0) == 0xC0) stream[2] = 0xFD;
  synthProcessEvents(playerSynthState(), stream);
}

void ember_programs(int32_t* out) { synthGetPrograms(playerSynthState(), out); }

}  // extern "C"
