// Oscillators and filters against tables of their exact output bits, every mode over three
// blocks whose parameters change between blocks (pitch, color, ring modulation, cutoff and
// resonance), so the state carried across blocks and every row of the waveform cases count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/osc.h"
#include "dsp/vcf.h"
#include "support/bit_table.h"

namespace ember::test {
namespace {

#include "unit_tables.inc"

constexpr int kBlock = kTableBlock;

// The buffer starts as a signal (the base that modes add to, ring-multiply or FM-modulate);
// the link buses carry another.
std::vector<float> renderOsc(int mode) {
  struct Block {
    float ring, transpose, detune, color, gain, note;
  };
  const Block blocks[3] = {{0, 64, 70, 30, 100, 96}, {1, 76, 50, 100, 120, 96}, {0, 64, 64, 127, 80, 115}};
  Osc o{};
  oscInit(o, mode % 3);
  std::vector<float> buf(kTableSamples);
  for (int i = 0; i < kTableSamples; ++i) buf[i] = tableSignal(i, 0.5f);
  float linkA[2 * kBlock];
  float linkB[2 * kBlock];
  for (int i = 0; i < 2 * kBlock; ++i) {
    linkA[i] = tableSignal(3 * i + 7, 0.4f);
    linkB[i] = tableSignal(5 * i + 2, 0.3f);
  }
  for (int b = 0; b < 3; ++b) {
    const Block& k = blocks[b];
    o.note = k.note;
    const float params[OSC_PARAM_COUNT] = {static_cast<float>(mode), k.ring, k.transpose, k.detune, k.color, k.gain};
    oscSet(o, params);
    oscRender(o, buf.data() + b * kBlock, kBlock, linkA, linkB);
  }
  return buf;
}

std::vector<float> renderVcf(int mode) {
  const float blocks[3][2] = {{70, 40}, {110, 120}, {30, 127}};
  Vcf v{};
  vcfInit(v);
  std::vector<float> buf(kTableSamples);
  for (int i = 0; i < kTableSamples; ++i) buf[i] = tableSignal(i, i >= kBlock && i < 2 * kBlock ? 1.5f : 0.8f);
  for (int b = 0; b < 3; ++b) {
    const float params[VCF_PARAM_COUNT] = {static_cast<float>(mode), blocks[b][0], blocks[b][1]};
    vcfSet(v, params);
    vcfRender(v, buf.data() + b * kBlock, buf.data() + b * kBlock, kBlock);
  }
  return buf;
}

TEST_F(UnitTables, EveryOscillatorModeKeepsItsBits) {
  const char* names[] = {"", "osc TriSaw", "osc Pulse", "osc Sine", "osc Noise", "osc FmSine", "osc AuxA", "osc AuxB"};
  for (int mode = 1; mode <= 7; ++mode) {
    const BitTable& want = kOscTables[mode - 1];
    ASSERT_EQ(std::string(want.name), names[mode]);
    expectTable(renderOsc(mode), want);
  }
}

TEST_F(UnitTables, EveryFilterModeKeepsItsBits) {
  const char* names[] = {"",
                         "filter Low",
                         "filter Band",
                         "filter High",
                         "filter Notch",
                         "filter Peak",
                         "filter LadderLow",
                         "filter LadderHigh"};
  for (int mode = 1; mode <= 7; ++mode) {
    const BitTable& want = kVcfTables[mode - 1];
    ASSERT_EQ(std::string(want.name), names[mode]);
    expectTable(renderVcf(mode), want);
  }
}

}  // namespace
}  // namespace ember::test
