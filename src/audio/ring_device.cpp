// Ring devices: the span arithmetic shared by every device.
#include "audio/ring_device.h"

namespace ember {

void RingDevice::splitSpan(uint32_t offset, uint32_t bytes, RingRegions& regions) {
  offset &= RING_BYTES - 1;
  const uint32_t toEnd = RING_BYTES - offset;
  regions.first = ringBytes() + offset;
  if (bytes <= toEnd) {
    regions.firstBytes = bytes;
    regions.second = nullptr;
    regions.secondBytes = 0;
  } else {
    regions.firstBytes = toEnd;
    regions.second = ringBytes();
    regions.secondBytes = bytes - toEnd;
  }
}

RingResult RingDevice::lock(uint32_t offset, uint32_t bytes, RingRegions& regions) {
  splitSpan(offset, bytes, regions);
  return RING_OK;
}

void RingDevice::unlock(const RingRegions&) {
  // The bytes are already in place; passing through the cursor lock publishes them to the
  // reader, which takes the same lock before it reads the cursor and copies from there.
  std::lock_guard<std::mutex> guard(cursorLock_);
}

}  // namespace ember
