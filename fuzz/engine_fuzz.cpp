// Fuzzes the engine with a song-like setup made from the input: a patch map of a few patches
// with random bytes and routes, a random global block, then random event streams and render
// calls of random lengths. Self-contained: no player, no song file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/lfo.h"
#include "synth/synth.h"

namespace {

using namespace ember;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  uint8_t next() { return pos < size ? data[pos++] : 0; }
};

constexpr int32_t kRates[] = {44100, 48000, 22050, 96468, 8000, 11025};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<SynthState> state = std::make_unique<SynthState>();
  static std::vector<float> out(2 * 4096);
  Input in{data, size};

  // Patch map: 1..4 patches, each its 90 header bytes and up to 15 routes.
  int patches = 1 + in.next() % 4;
  std::vector<std::vector<uint8_t>> records(patches);
  for (auto& p : records) {
    p.resize(PATCH_HEADER_BYTES);
    for (auto& b : p) b = in.next();
    int routes = p[PATCH_ROUTE_COUNT] % 16;
    p[PATCH_ROUTE_COUNT] = static_cast<uint8_t>(routes);
    for (int r = 0; r < 3 * routes; ++r) p.push_back(in.next());
  }
  std::vector<uint8_t> map(4 * patches);
  for (int i = 0; i < patches; ++i) {
    uint32_t offset = static_cast<uint32_t>(map.size());
    for (int b = 0; b < 4; ++b) map[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
    map.insert(map.end(), records[i].begin(), records[i].end());
  }
  uint8_t globals[23];
  for (auto& b : globals) b = in.next();
  int32_t rate = kRates[in.next() % (sizeof kRates / sizeof kRates[0])];

  lfoUseFixedSeed(0x2545F491u);
  synthInit(*state, map.data(), rate);
  synthSetGlobals(*state, globals);
  synthSetMeterMode(*state, in.next() & 1);

  std::vector<uint8_t> stream;
  int budget = 64;  // operations per input, so one run stays short
  while (!in.empty() && budget-- > 0) {
    uint8_t op = in.next();
    if (op & 1) {
      int count = (static_cast<int>(in.next()) << 4 | in.next() >> 4) % 2048;
      float* out2 = (op & 2) ? out.data() + 4096 : nullptr;
      synthRender(*state, out.data(), count, out2, op & 4);
    } else {
      // A stream of random bytes, always closed by the end marker.
      int len = in.next() % 48;
      stream.clear();
      for (int i = 0; i < len; ++i) stream.push_back(in.next());
      stream.push_back(0xFD);
      synthProcessEvents(*state, stream.data());
    }
  }
  int32_t counts[17];
  synthGetVoiceCounts(*state, counts);
  return 0;
}
