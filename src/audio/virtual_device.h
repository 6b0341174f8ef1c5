// Virtual ring device: a ring whose play cursor a clock moves, real time for headless runs or
// stepped by a test, that can capture what it plays and can be made to lose itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "audio/ring_device.h"

namespace ember {

enum VirtualClock : uint32_t {
  VIRTUAL_CLOCK_REAL_TIME = 0,  // 176400 bytes a second from open, on the steady clock
  VIRTUAL_CLOCK_STEPPED = 1,  // moves only by advance()
};

class VirtualRingDevice : public RingDevice {
 public:
  explicit VirtualRingDevice(VirtualClock clock);

  const char* name() const override { return "virtual"; }
  bool open() override;
  void close() override;
  RingResult playCursor(uint64_t* played) override;
  RingResult lock(uint32_t offset, uint32_t bytes, RingRegions& regions) override;
  RingResult restore() override;

  // Stepped clock: plays bytes more of the ring (a multiple of 4 keeps frames whole).
  void advance(uint32_t bytes);

  // Capture keeps a copy of every byte played from now on, up to capacityBytes (reserved here,
  // so capturing never allocates while playing); what plays past the capacity is dropped.
  void startCapture(size_t capacityBytes);
  std::vector<uint8_t> captured();

  // Loss, as a device that goes away: the cursor read and the lock answer RING_LOST until a
  // restore succeeds. loseNow loses at once; loseAtNextLock lets the next cursor read succeed
  // and loses at the lock that follows. failRestores makes that many restores fail first.
  void loseNow();
  void loseAtNextLock();
  void failRestores(uint32_t count);
  uint32_t restoreCount();

 private:
  // Moves the cursor to newPlayed, capturing the bytes it passes. Under cursorLock_.
  void playTo(uint64_t newPlayed);

  const VirtualClock clock_;
  bool open_ = false;
  bool lost_ = false;
  bool loseAtLock_ = false;
  uint32_t restoresToFail_ = 0;
  uint32_t restores_ = 0;
  uint64_t played_ = 0;  // bytes
  std::chrono::steady_clock::time_point start_;
  bool capturing_ = false;
  std::vector<uint8_t> capture_;
};

}  // namespace ember
