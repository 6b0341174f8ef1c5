// Exact-output tables: a unit's samples held to the bit patterns recorded from a known-good
// build, so a slip in one arithmetic step fails at the unit and not only in a whole render.
// With EMBER_PRINT_TABLES=1 in the environment a table is printed (as the initializer of its
// .inc file) instead of compared: for a deliberate change of sound, and only then.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/mathutil.h"

namespace ember::test {

constexpr int kTableSamples = 288;  // three blocks of 96
constexpr int kTableBlock = kTableSamples / 3;

// The input of the table renders: two sines, scale x 1.25 at the peaks.
inline float tableSignal(int i, float scale) {
  const float t = static_cast<float>(i);
  return scale * (0.9f * fsin(0.07f * t) + 0.35f * fsin(0.29f * t + 1.0f));
}

class UnitTables : public ::testing::Test {
 protected:
  void SetUp() override { setSampleRate(44100); }
  FpModeScope fp;
};

struct BitTable {
  const char* name;
  uint32_t bits[kTableSamples];
};

inline bool printingTables() {
  const char* v = std::getenv("EMBER_PRINT_TABLES");
  return v != nullptr && v[0] == '1';
}

// Compares got with the table of that name (the first differing sample is reported), or prints it.
inline void expectTable(const std::vector<float>& got, const BitTable& want) {
  ASSERT_EQ(got.size(), static_cast<size_t>(kTableSamples)) << want.name;
  if (printingTables()) {
    std::printf("    {\"%s\",\n     {", want.name);
    for (int i = 0; i < kTableSamples; ++i) {
      std::printf("0x%08X%s", std::bit_cast<uint32_t>(got[i]), i + 1 == kTableSamples ? "}},\n" : ",");
      if (i % 8 == 7 && i + 1 < kTableSamples) std::printf("\n      ");
    }
    return;
  }
  for (int i = 0; i < kTableSamples; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(got[i]);
    if (bits != want.bits[i]) {
      ADD_FAILURE() << want.name << ": sample " << i << " is " << got[i] << " (0x" << std::hex << bits
                    << "), the table holds " << std::bit_cast<float>(want.bits[i]) << " (0x" << want.bits[i] << ")";
      return;
    }
  }
}

// Looks a table up by name; a missing one fails (unless the tables are being printed).
inline const BitTable* findTable(const BitTable* tables, size_t count, const std::string& name) {
  for (size_t i = 0; i < count; ++i) {
    if (name == tables[i].name) return &tables[i];
  }
  return nullptr;
}

}  // namespace ember::test
