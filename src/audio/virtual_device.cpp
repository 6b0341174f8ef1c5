// Virtual ring device: the clock, the capture and the simulated loss.
#include "audio/virtual_device.h"

#include <cstring>

namespace ember {

VirtualRingDevice::VirtualRingDevice(VirtualClock clock) : clock_(clock) {}

// Opening again starts from silence at position zero with any loss cancelled, but the capture, the
// restore count and the restores still set to fail carry over.
bool VirtualRingDevice::open() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  std::memset(ring_, 0, sizeof ring_);
  open_ = true;
  lost_ = false;
  loseAtLock_ = false;
  played_ = 0;
  start_ = std::chrono::steady_clock::now();
  return true;
}

void VirtualRingDevice::close() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  open_ = false;
}

void VirtualRingDevice::playTo(uint64_t newPlayed) {
  if (capturing_) {
    // Byte by byte through the ring: a cursor that runs more than a ring ahead plays the old
    // contents again, as a looping card does.
    const size_t room = capture_.capacity() - capture_.size();
    uint64_t n = newPlayed - played_;
    // Clipping to the spare capacity keeps the insert below from reallocating; the cursor still
    // moves the full distance.
    if (n > room) n = room;
    uint64_t p = played_;
    while (n != 0) {
      const uint32_t at = static_cast<uint32_t>(p) & (RING_BYTES - 1);
      // Each run stops at the end of the ring: from 65000 to 66000, 536 bytes come from offset
      // 65000, then 464 from offset 0.
      uint32_t run = RING_BYTES - at;
      if (run > n) run = static_cast<uint32_t>(n);
      capture_.insert(capture_.end(), ringBytes() + at, ringBytes() + at + run);
      p += run;
      n -= run;
    }
  }
  played_ = newPlayed;
}

RingResult VirtualRingDevice::playCursor(uint64_t* played) {
  std::lock_guard<std::mutex> guard(cursorLock_);
  if (clock_ == VIRTUAL_CLOCK_REAL_TIME && open_) {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    // Whole frames only: the card plays 4-byte frames.
    const uint64_t frames = ns * OUTPUT_RATE / 1000000000u;
    // Frames are counted from the open rather than from the last call, so rounding never adds up:
    // 1 ms gives 44 frames, 176 bytes.
    if (frames * 4 > played_) playTo(frames * 4);
  }
  // Tested after the clock has moved, so time goes on counting during a loss; the caller's value
  // is left untouched.
  if (lost_) return RING_LOST;
  *played = played_;
  return RING_OK;
}

RingResult VirtualRingDevice::lock(uint32_t offset, uint32_t bytes, RingRegions& regions) {
  {
    std::lock_guard<std::mutex> guard(cursorLock_);
    // The pending loss is looked at only here, so a cursor read before this lock still succeeds.
    if (loseAtLock_) {
      loseAtLock_ = false;
      lost_ = true;
    }
    if (lost_) {
      regions = RingRegions{};
      return RING_LOST;
    }
  }
  splitSpan(offset, bytes, regions);
  return RING_OK;
}

RingResult VirtualRingDevice::restore() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  // Failed attempts count too.
  ++restores_;
  // After failRestores(2), two calls return RING_LOST and the third clears the loss.
  if (restoresToFail_ != 0) {
    --restoresToFail_;
    return RING_LOST;
  }
  lost_ = false;
  return RING_OK;
}

void VirtualRingDevice::advance(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(cursorLock_);
  playTo(played_ + bytes);
}

void VirtualRingDevice::startCapture(size_t capacityBytes) {
  std::lock_guard<std::mutex> guard(cursorLock_);
  // A second call discards what was captured before.
  capture_.clear();
  capture_.reserve(capacityBytes);
  capturing_ = true;
}

std::vector<uint8_t> VirtualRingDevice::captured() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  // Returns a copy made under the lock, so playing can go on while the caller reads it.
  return capture_;
}

void VirtualRingDevice::loseNow() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  lost_ = true;
}

void VirtualRingDevice::loseAtNextLock() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  loseAtLock_ = true;
}

void VirtualRingDevice::failRestores(uint32_t count) {
  std::lock_guard<std::mutex> guard(cursorLock_);
  restoresToFail_ = count;
}

uint32_t VirtualRingDevice::restoreCount() {
  std::lock_guard<std::mutex> guard(cursorLock_);
  return restores_;
}

}  // namespace ember
