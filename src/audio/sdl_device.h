// SDL2 ring device: an SDL audio device in callback mode whose callback plays the ring from the
// play cursor and advances it, standing for a sound card that reads a looping buffer.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#include "audio/ring_device.h"

namespace ember {

class SdlRingDevice : public RingDevice {
 public:
  const char* name() const override { return driver_; }
  // Opens the default device at 44100 Hz, 16-bit stereo (SDL converts if the card differs).
  // With SDL_AUDIODRIVER unset it tries SDL's drivers in SDL's order until one opens (SDL alone
  // settles on ALSA even on a machine without a card, and then fails to open).
  bool open() override;
  void close() override;
  // RING_LOST once SDL has stopped the device (removed, or failed).
  RingResult playCursor(uint64_t* played) override;
  // Closes and reopens the device; the ring and the cursor carry on.
  RingResult restore() override;

  // Why the last open failed, for a verbose caller.
  const char* lastError() const { return error_; }

 private:
  static void SDLCALL play(void* self, Uint8* stream, int len);
  bool openDevice();
  bool openWithDriver(const char* driver);

  SDL_AudioDeviceID device_ = 0;
  bool subsystemUp_ = false;
  uint64_t played_ = 0;  // bytes; under cursorLock_
  const char* driver_ = "sdl";
  char error_[160] = {};
};

// Keeps the audio libraries quiet on stderr: ALSA's own error lines (its handler is set in the
// library SDL loads, if present) and SDL's log. Idempotent.
void silenceAudioLibraries();

}  // namespace ember
