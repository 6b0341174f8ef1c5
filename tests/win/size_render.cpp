// ember-size-render.exe: the embedded song rendered by the size build's engine and player, as
// `ember render --pcm16 --raw --frames N` renders it (44100 Hz, sample-and-hold seed 0, 16-bit as
// the sound output converts). scripts/test-windows compares the two, byte for byte, over the
// whole song: the check that the size build's options keep the sound, without the sound server.
//   ember-size-render.exe OUTPUT FRAMES
// Built with the size build's start-up (crt_start.cpp), so it links what the player links.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "audio/pcm.h"
#include "data/embedded_song.h"
#include "dsp/lfo.h"
#include "player/player.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kBlockFrames = 4096;
constexpr float kFullScale = 32768.0f;

float block[2 * kBlockFrames];
int16_t pcm[2 * kBlockFrames];

// The next word of a command line (a word in double quotes may hold spaces), terminated in place.
char* nextWord(char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return nullptr;
  const char end = *p == '"' ? '"' : ' ';
  if (*p == '"') ++p;
  char* word = p;
  while (*p != '\0' && *p != end && !(end == ' ' && *p == '\t')) ++p;
  if (*p != '\0') *p++ = '\0';
  return word;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  char* p = commandLine;
  const char* path = nextWord(p);
  const char* count = nextWord(p);
  if (path == nullptr || count == nullptr) return 2;
  uint32_t left = static_cast<uint32_t>(std::strtoul(count, nullptr, 10));

  ember::lfoUseFixedSeed(0);
  ember::playerInit(1000);
  if (!ember::playerLoad(ember::embeddedSong, kRate)) return 3;
  ember::playerPlay(0);

  HANDLE out = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 4;
  while (left > 0) {
    const uint32_t n = left < kBlockFrames ? left : kBlockFrames;
    ember::playerRender(block, n, 0);
    ember::pcm16FromFloats(block, 2 * n, pcm, kFullScale);
    DWORD written = 0;
    if (!WriteFile(out, pcm, 4 * n, &written, nullptr) || written != 4 * n) {
      CloseHandle(out);
      return 5;
    }
    left -= n;
  }
  CloseHandle(out);
  return 0;
}
