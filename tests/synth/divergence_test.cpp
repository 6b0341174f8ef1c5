// A song that drives a voice's ladder filter to divergence: the engine's output may be lost
// for the block in which it happens, and is finite again from the next block on.
#include <cmath>
#include <vector>

#include "engine_fixture.h"

namespace ember::test {
namespace {

Bytes explodingPatch() {
  Bytes p = neutralPatch();
  const uint8_t pulse[6] = {2, 0, 64, 64, 64, 127};
  for (int i = 0; i < 6; ++i) {
    p[PATCH_OSC1 + i] = pulse[i];
    p[PATCH_OSC2 + i] = pulse[i];
    p[PATCH_OSC3 + i] = pulse[i];
  }
  p[PATCH_OSC2 + 2] = 76;
  p[PATCH_VCF1] = 5;  // peak at high resonance: a large gain near its corner
  p[PATCH_VCF1 + 1] = 40;
  p[PATCH_VCF1 + 2] = 127;
  p[PATCH_VCF2] = 6;  // then the ladder
  p[PATCH_VCF2 + 1] = 100;
  p[PATCH_VCF2 + 2] = 127;
  p[PATCH_FILTER_ROUTING] = 1;
  p[PATCH_REVERB_SEND] = 100;
  p[PATCH_DELAY_SEND] = 100;
  const uint8_t chorus[7] = {96, 100, 3, 4, 60, 30, 32};
  for (int i = 0; i < 7; ++i) p[PATCH_CHAN_DELAY + i] = chorus[i];
  return p;
}

TEST(Divergence, OutputIsFiniteAgainFromTheNextBlock) {
  // Reverb, delay with feedback and the master compressor all on, so every recursive state
  // downstream of the voice sees the non-finite block.
  Bytes g = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 1, 0, 1, 2, 90, 32, 20, 64, 64, 0};
  Engine e({explodingPatch()}, g);
  send(*e, {0x90, 48, 127, 55, 127});
  int bad = 0, badAfter = 0;
  bool prevBad = false;
  for (int block = 0; block < 200; ++block) {
    std::vector<float> out = e.render(128);
    bool isBad = false;
    for (float x : out) isBad = isBad || !std::isfinite(x);
    bad += isBad;
    if (isBad) {
      // The ladder cleared itself at the end of the block in which it diverged.
      EXPECT_TRUE(e->voices[0].vcf[1].ladderY4 == 0.0f || e->voices[1].vcf[1].ladderY4 == 0.0f) << block;
    }
    if (isBad && prevBad) ++badAfter;
    prevBad = isBad;
  }
  EXPECT_GT(bad, 0);
  EXPECT_EQ(badAfter, 0);
  float l, r;
  synthGetMasterMeter(*e, &l, &r);
  EXPECT_TRUE(std::isfinite(l) && std::isfinite(r));
  for (int s = 0; s < 2; ++s) {
    EXPECT_TRUE(std::isfinite(e->lowCutState[s]));
    EXPECT_TRUE(std::isfinite(e->highCutState[s]));
  }
}

}  // namespace
}  // namespace ember::test
