// Sound output stream: a looping ring of 65536 bytes of 44100 Hz 16-bit stereo PCM kept filled
// by a high-priority worker thread through a callback, under the output lock.
#pragma once

#include <cstdint>

namespace ember {

constexpr uint32_t RING_BYTES = 65536;
constexpr uint32_t RING_FRAMES = RING_BYTES / 4;
constexpr uint32_t OUTPUT_RATE = 44100;

using SoundCallback = void (*)(void* context, float* buffer, uint32_t frames);

// All bits set on success, 0 on failure.
uint32_t soundOpen(SoundCallback callback, void* context, void* window);
void soundClose();
int32_t soundGetPosition();
void soundSetVolume(float v);
void soundWake();
void soundLock();
void soundUnlock();
// count floats to 16-bit samples: x times the gain, rounded to nearest (ties to even),
// clamped to +-32600; NaN becomes 0.
void convertToPcm16(const float* in, uint32_t count, int16_t* out);

}  // namespace ember
