// Test support: the hashes that the regression tests keep of rendered output, so that a fixed
// value in a test stands for the exact bits of a render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ember::testsupport {

// 64-bit FNV-1a over bytes; feed it piece by piece with add, read value.
class Fnv1a {
 public:
  void add(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      h_ ^= bytes[i];
      h_ *= 0x100000001B3ull;
    }
  }
  void add(const std::vector<float>& samples) { add(samples.data(), samples.size() * sizeof(float)); }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

inline uint64_t fnv1a(const std::vector<float>& samples) {
  Fnv1a h;
  h.add(samples);
  return h.value();
}

// The word-wise relative of FNV-1a that the oscillator and formant checks were taken with: one
// xor-multiply step per float's 32 bits, from the start value 1469598103934665603 (not FNV's
// offset basis, which has one digit more). Kept as it is: their fixed values depend on it.
class FloatWordHash {
 public:
  void add(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &samples[i], sizeof bits);
      h_ = (h_ ^ bits) * 1099511628211ull;
    }
  }
  void add(const std::vector<float>& samples) { add(samples.data(), samples.size()); }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

}  // namespace ember::testsupport
