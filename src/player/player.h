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
  uint32_t time;      // time units, truncated toward zero
  uint32_t position;  // bits 16-31 bar, 8-15 thirty-second within the bar, 0-7 thirty-seconds per bar
};

struct Player {
  uint32_t sampleRate;
  int32_t timeUnits;
  uint32_t songLoaded;
  std::atomic<uint32_t> playState;  // written by playerStop without the output lock
  std::atomic<float> fadeGain;      // read by playerStop without the output lock
  std::atomic<float> fadeStep;      // written by playerStop without the output lock
  uint32_t stepSamplesLeft;
  uint32_t stepRemainder;
  SongIndex song;
  Sequencer sequencer;
};

Player& thePlayer();
SynthState& playerSynthState();

void playerOpen(const uint8_t* image, uint32_t sampleRate);
void playerInit(int32_t timeUnits);
int playerLoad(const uint8_t* image, uint32_t sampleRate);
// As playerLoad, for an image from outside: checked with its length (see songParseChecked).
int playerLoadChecked(const uint8_t* image, size_t size, uint32_t sampleRate, std::string& error);
void playerUnload();
void playerPlay(int32_t startTime);
void playerStop(int32_t fadeTime);
void playerRender(float* buffer, uint32_t frames, int mix);
void RenderCallback(void* context, float* buffer, uint32_t frames);
int playerIsPlaying();
uint32_t playerBuildTimeline(TimelineEntry** out);
void playerChannelLevel(int ch, float* left, float* right);

}  // namespace ember
