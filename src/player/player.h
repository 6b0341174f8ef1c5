// Playback control: load a song image, play from a time with a silent seek, stop at once or
// with a linear fade, and render for the sound output. One player in the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "player/sequencer.h"
#include "player/song.h"
#include "synth/synth.h"

namespace ember {

enum PlayState : uint32_t { PLAY_STOPPED = 0, PLAY_ENDED = 1, PLAY_PLAYING = 2 };

struct TimelineEntry {
  uint32_t time;  // time units, truncated toward zero
  uint32_t position;  // bits 16-31 bar, 8-15 thirty-second within the bar, 0-7 thirty-seconds per bar
};

struct Player {
  uint32_t sampleRate;
  int32_t timeUnits;
  std::atomic<uint32_t> songLoaded;  // read by playerStop without the output lock
  std::atomic<uint32_t> playState;  // written by playerStop without the output lock
  std::atomic<float> fadeGain;  // read by playerStop without the output lock
  std::atomic<float> fadeStep;  // written by playerStop without the output lock
  uint32_t stepSamplesLeft;
  uint32_t stepRemainder;
  SongIndex song;
  Sequencer sequencer;
};

Player& thePlayer();
SynthState& playerSynthState();

// Front end (player/front/player_open.cpp, library ember_player_front, the only part that needs
// the sound output): init with milliseconds, load, open the output with RenderCallback, meters
// to mean square (mode 1).
void playerOpen(const uint8_t* image, uint32_t sampleRate);
void playerInit(int32_t timeUnits);
// 1 when the image was accepted (the sequencer and engine are then reset), 0 otherwise.
int playerLoad(const uint8_t* image, uint32_t sampleRate);
// As playerLoad, for an image from outside: checked with its length (see songParseChecked);
// on rejection error says why and the player stays unloaded.
int playerLoadChecked(const uint8_t* image, size_t size, uint32_t sampleRate, std::string& error);
void playerUnload();
// Times are in time units (ms after playerOpen). A negative time is rejected: the call has no
// effect. The seek renders nothing; every event up to the step holding the target reaches the
// engine. Play and load need the output lock when a render may run meanwhile.
void playerPlay(int32_t startTime);
// 0 stops at once; otherwise a linear fade over that time from the current gain, after which
// playback stops. A fade shorter than one sample stops at once. Takes no lock.
void playerStop(int32_t fadeTime);
// frames interleaved stereo frames: mix 0 replaces the buffer, other values add to it; then the
// fade gain scales the whole buffer. A null buffer does nothing.
void playerRender(float* buffer, uint32_t frames, int mix);
void RenderCallback(void* context, float* buffer, uint32_t frames);  // playerRender with mix 0
int playerIsPlaying();
// One row per thirty-second note up to the song length. The table is malloc'ed and owned by the
// player: the next build frees it. A table too large to allocate gives a null table and 0 rows;
// a zero time-signature denominator keeps the bar length of the entry before.
uint32_t playerBuildTimeline(TimelineEntry** out);
void playerChannelLevel(int ch, float* left, float* right);

}  // namespace ember
