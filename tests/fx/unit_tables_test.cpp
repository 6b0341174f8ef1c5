// The distortion's shaper modes and the DC blocker against tables of their exact output bits,
// over three blocks whose parameters change between blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx/dcfilter.h"
#include "fx/dist.h"
#include "support/bit_table.h"

namespace ember::test {
namespace {

#include "unit_tables.inc"

constexpr int kBlock = kTableBlock;

// Drive, level/rate/resolution and bias/pattern per block; the loud middle block drives the
// shapers well past their knees.
std::vector<float> renderDist(int mode) {
  const float blocks[3][3] = {{60, 100, 64}, {90, 64, 90}, {20, 127, 30}};
  Dist d{};
  distInit(d);
  std::vector<float> buf(kTableSamples);
  for (int i = 0; i < kTableSamples; ++i) buf[i] = tableSignal(i, i >= kBlock && i < 2 * kBlock ? 1.6f : 0.7f);
  for (int b = 0; b < 3; ++b) {
    const float params[DIST_PARAM_COUNT] = {static_cast<float>(mode), blocks[b][0], blocks[b][1], blocks[b][2]};
    distSet(d, params);
    distRenderMono(d, buf.data() + b * kBlock, buf.data() + b * kBlock, kBlock);
  }
  return buf;
}

// A signal on a DC offset, then silence in the last block, which the pole lets decay.
std::vector<float> renderDc() {
  DcFilter dc{};
  dcInit(dc);
  std::vector<float> buf(kTableSamples);
  for (int i = 0; i < kTableSamples; ++i) buf[i] = i < 2 * kBlock ? tableSignal(i, 0.6f) + 0.3f : 0.0f;
  for (int b = 0; b < 3; ++b) dcRenderMono(dc, buf.data() + b * kBlock, buf.data() + b * kBlock, kBlock);
  return buf;
}

TEST_F(UnitTables, EveryShaperModeKeepsItsBits) {
  const char* names[] = {"", "distortion overdrive", "distortion clip", "distortion bit crusher",
                         "distortion sample-and-hold"};
  for (int mode = 1; mode <= 4; ++mode) {
    const BitTable& want = kDistTables[mode - 1];
    ASSERT_EQ(std::string(want.name), names[mode]);
    expectTable(renderDist(mode), want);
  }
}

TEST_F(UnitTables, DcBlockerKeepsItsBits) {
  ASSERT_EQ(std::string(kDcTable.name), "DC blocker");
  expectTable(renderDc(), kDcTable);
}

}  // namespace
}  // namespace ember::test
