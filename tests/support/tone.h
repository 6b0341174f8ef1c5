// Test helper: steady-state gain of a block-rendered unit at one frequency, by projecting its
// output onto the sine and cosine of the probe over whole periods.
#pragma once

#include <cmath>
#include <vector>

namespace ember::test {

// render(buf, n) processes n mono samples in place. The probe has amplitude `level`, runs
// settleSeconds + 1 s at `rate`, and the last second (a whole number of periods for integer hz)
// is measured. Blocks are 128 samples, as the engine's frames.
template <typename Render>
double toneGain(Render&& render, double hz, double level = 0.25, double settleSeconds = 1.0, int rate = 44100) {
  const int settle = static_cast<int>(settleSeconds * rate);
  const int total = settle + rate;
  const double w = 2.0 * M_PI * hz / rate;
  std::vector<float> buf(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) buf[i] = static_cast<float>(level * std::sin(w * i));
  for (int i = 0; i < total; i += 128) render(buf.data() + i, std::min(128, total - i));
  double s = 0.0;
  double c = 0.0;
  for (int i = settle; i < total; ++i) {
    s += buf[i] * std::sin(w * i);
    c += buf[i] * std::cos(w * i);
  }
  return 2.0 * std::sqrt(s * s + c * c) / rate / level;
}

}  // namespace ember::test
