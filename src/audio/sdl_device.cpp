// SDL2 ring device: driver choice, the playing callback, loss and reopening.
#include "audio/sdl_device.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace ember {

namespace {

constexpr int kCallbackFrames = 512;  // 11.6 ms a callback: the cursor moves in 2048-byte steps

// ALSA's error handler type, declared here so that nothing links ALSA itself.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler handler);

void alsaQuiet(const char*, int, const char*, int, const char*, ...) {}

SDL_LogOutputFunction sdlDefaultLog = nullptr;
void* sdlDefaultLogData = nullptr;

// SDL's audio drivers log to the audio category (the disk driver announces itself there, as
// critical): drop that category, pass the others on.
void sdlLogFiltered(void* data, int category, SDL_LogPriority priority, const char* message) {
  if (category == SDL_LOG_CATEGORY_AUDIO) return;
  if (sdlDefaultLog) sdlDefaultLog(data, category, priority, message);
}

// Drivers the automatic choice passes over: disk and dummy are never a card (SDL too takes them
// only on demand), and sndio reaches the card through ALSA, already tried, while its ALSA
// backend reports each failure on stderr.
bool skippedDriver(const char* name) {
  return std::strcmp(name, "disk") == 0 || std::strcmp(name, "dummy") == 0 || std::strcmp(name, "sndio") == 0;
}

}  // namespace

void silenceAudioLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The same library SDL loads: the handler is process-wide. Kept open for good.
    if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL)) {
      if (auto set = reinterpret_cast<AlsaSetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(alsaQuiet);
    }
    SDL_LogGetOutputFunction(&sdlDefaultLog, &sdlDefaultLogData);
    SDL_LogSetOutputFunction(sdlLogFiltered, sdlDefaultLogData);
  });
}

void SDLCALL SdlRingDevice::play(void* self, Uint8* stream, int len) {
  auto* d = static_cast<SdlRingDevice*>(self);
  uint64_t at;
  {
    std::lock_guard<std::mutex> guard(d->cursorLock_);
    at = d->played_;
  }
  // The copy runs outside the lock: the worker writes only behind the cursor read above.
  uint32_t offset = static_cast<uint32_t>(at) & (RING_BYTES - 1);
  uint32_t left = static_cast<uint32_t>(len);
  Uint8* out = stream;
  while (left != 0) {
    uint32_t run = RING_BYTES - offset;
    if (run > left) run = left;
    std::memcpy(out, d->ringBytes() + offset, run);
    out += run;
    left -= run;
    offset = (offset + run) & (RING_BYTES - 1);
  }
  std::lock_guard<std::mutex> guard(d->cursorLock_);
  d->played_ = at + static_cast<uint32_t>(len);
}

bool SdlRingDevice::openDevice() {
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(OUTPUT_RATE);
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = kCallbackFrames;
  want.callback = &SdlRingDevice::play;
  want.userdata = this;
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts to whatever the card wants, the ring stays 44100/16/2.
  device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device_ == 0) {
    std::snprintf(error_, sizeof error_, "%s", SDL_GetError());
    return false;
  }
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

bool SdlRingDevice::openWithDriver(const char* driver) {
  if (SDL_AudioInit(driver) != 0) {
    std::snprintf(error_, sizeof error_, "%s", SDL_GetError());
    return false;
  }
  subsystemUp_ = true;
  if (openDevice()) {
    const char* current = SDL_GetCurrentAudioDriver();
    driver_ = current ? current : "sdl";
    return true;
  }
  SDL_AudioQuit();
  subsystemUp_ = false;
  return false;
}

bool SdlRingDevice::open() {
  silenceAudioLibraries();
  {
    std::lock_guard<std::mutex> guard(cursorLock_);
    std::memset(ring_, 0, sizeof ring_);
    played_ = 0;
  }
  error_[0] = 0;
  const char* forced = SDL_getenv("SDL_AUDIODRIVER");
  if (forced && *forced) return openWithDriver(nullptr);  // SDL reads the variable itself
  const int count = SDL_GetNumAudioDrivers();
  for (int i = 0; i < count; ++i) {
    const char* driver = SDL_GetAudioDriver(i);
    if (driver && !skippedDriver(driver) && openWithDriver(driver)) return true;
  }
  if (error_[0] == 0) std::snprintf(error_, sizeof error_, "no audio driver");
  return false;
}

void SdlRingDevice::close() {
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  device_ = 0;
  if (subsystemUp_) SDL_AudioQuit();
  subsystemUp_ = false;
}

RingResult SdlRingDevice::playCursor(uint64_t* played) {
  if (device_ == 0 || SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) return RING_LOST;
  std::lock_guard<std::mutex> guard(cursorLock_);
  *played = played_;
  return RING_OK;
}

RingResult SdlRingDevice::restore() {
  if (!subsystemUp_) return RING_LOST;
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  device_ = 0;
  return openDevice() ? RING_OK : RING_LOST;
}

}  // namespace ember
