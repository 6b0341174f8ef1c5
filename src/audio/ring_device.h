// Ring devices: a looping ring of RING_BYTES of 44100 Hz 16-bit stereo PCM that a device plays
// from its play cursor, while the sound output writes the span just played behind it.
#pragma once

#include <cstdint>
#include <mutex>

#include "audio/soundout.h"

namespace ember {

enum RingResult : uint32_t {
  RING_OK = 0,
  RING_LOST = 1,  // the device went away: restore, then read the cursor again
  RING_FAILED = 2,  // any other failure; the caller goes on without examining it
};

// The one or two spans of the ring that a lock returns: the second is non-null only when the
// span wraps through the ring's end.
struct RingRegions {
  uint8_t* first;
  uint32_t firstBytes;
  uint8_t* second;
  uint32_t secondBytes;
};

// The device is the sound card reading a looping buffer. The ring memory belongs to the device
// object and outlives a loss: a restore reconnects the output and keeps the ring and the cursor.
//
// Threads: playCursor, lock, unlock and restore run on the sound output's worker; the device's
// own reader (the SDL callback, or whoever moves a virtual clock) moves the cursor. cursorLock_
// is held only while the cursor is read or moved and while a write is committed by unlock, so
// the reader never waits for a render.
class RingDevice {
 public:
  virtual ~RingDevice() = default;
  RingDevice() = default;
  RingDevice(const RingDevice&) = delete;
  RingDevice& operator=(const RingDevice&) = delete;

  virtual const char* name() const = 0;
  // Clears the ring to silence and starts it looping from byte 0. False when there is no device.
  virtual bool open() = 0;
  // Stops playing; the ring is kept.
  virtual void close() = 0;
  // Bytes played since open, a 64-bit count that never wraps; the play cursor is this count
  // modulo RING_BYTES. On RING_LOST the count is left unchanged.
  virtual RingResult playCursor(uint64_t* played) = 0;
  // The span [offset, offset + bytes) of the ring, split at the ring's end. bytes <= RING_BYTES.
  // On failure both regions are null.
  virtual RingResult lock(uint32_t offset, uint32_t bytes, RingRegions& regions);
  // Commits what was written into the regions of the last lock.
  virtual void unlock(const RingRegions& regions);
  // Reconnects a lost device. RING_OK when the device plays again.
  virtual RingResult restore() = 0;

 protected:
  // Splits a span into regions without any check of the device's state.
  void splitSpan(uint32_t offset, uint32_t bytes, RingRegions& regions);

  // The ring's bytes (as the byte pointers of the regions) or its 16-bit samples.
  uint8_t* ringBytes() { return reinterpret_cast<uint8_t*>(ring_); }

  std::mutex cursorLock_;
  alignas(64) int16_t ring_[RING_BYTES / 2] = {};  // little-endian stereo frames, left first
};

}  // namespace ember
