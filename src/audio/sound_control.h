// Sound output controls beside the stream's own operations: which ring device soundOpen uses,
// what became of it, the underrun count, and a single worker pass for tests that run no worker.
#pragma once

#include <cstdint>

#include "audio/ring_device.h"

namespace ember {

enum SoundDeviceChoice : uint32_t {
  SOUND_DEVICE_SDL = 0,  // an SDL device or nothing: soundOpen fails without a card
  SOUND_DEVICE_SDL_OR_VIRTUAL = 1,  // an SDL device, else the real-time virtual device
  SOUND_DEVICE_VIRTUAL = 2,  // the real-time virtual device: plays to nowhere, in real time
};

// The device the next soundOpen uses; SOUND_DEVICE_SDL until changed. The environment variable
// EMBER_AUDIO overrides the choice when set: "sdl", "sdl-or-virtual" or "virtual".
void soundSelectDevice(SoundDeviceChoice choice);

// Tests: the next soundOpen uses this device (not owned; it must outlive the output) and starts
// the worker thread only if startWorker. Without a worker the test drives soundWorkerPass.
// A null device returns to the selected choice.
void soundUseDevice(RingDevice* device, bool startWorker);

// One worker pass: read the cursor, render exactly the freed frames, convert them into the
// ring, all under the output lock. The worker thread runs this every 21 ms or on a wake.
void soundWorkerPass();

// 1 while the output is open.
int soundIsOpen();
// Name of the open device ("pulseaudio", "alsa", "disk", "virtual", ...), "" when closed.
const char* soundDeviceName();
// Why SDL could not be opened at the last soundOpen, "" when it was not tried or it opened.
const char* soundSdlError();
// Passes at which the play cursor had overtaken the write position since the previous pass
// (the render was too slow and a span of the ring played stale), counted since soundOpen.
uint32_t soundUnderruns();

}  // namespace ember
