// The frame loop: frames handed out in pieces, output forms, initial state and queries.
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/mathutil.h"
#include "engine_fixture.h"
#include "synth/synth.h"

namespace ember::test {
namespace {

// Two engines fed the same song; one renders in single frames, the other in one piece.
TEST(Frame, PiecesOfAnyLengthEqualOneRender) {
  Engine a, b;
  send(*a, {0x90, 60, 100, 0x91, 67, 80});
  send(*b, {0x90, 60, 100, 0x91, 67, 80});
  std::vector<float> whole = a.render(3 * 128);
  bool sounding = false;
  for (float x : whole) sounding = sounding || std::fabs(x) > 1e-3f;
  ASSERT_TRUE(sounding);
  std::vector<float> pieces;
  // The lengths add up to 384 = 3 * 128. The running totals are 1, 2, 128, 129, 256, 258 and 384,
  // so calls both stop inside a frame and finish one.
  for (int len : {1, 1, 126, 1, 127, 2, 126}) {  // straddles the frame boundaries
    std::vector<float> part = b.render(len);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  ASSERT_EQ(pieces.size(), whole.size());
  // Compares bits rather than values, so even +0 against -0 would fail.
  EXPECT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)));

  Engine c;
  send(*c, {0x90, 60, 100, 0x91, 67, 80});
  std::vector<float> singles;
  for (int i = 0; i < 128; ++i) {
    std::vector<float> one = c.render(1);
    singles.insert(singles.end(), one.begin(), one.end());
  }
  // The size comes from singles, so this covers the first 128 stereo samples of whole, one frame.
  EXPECT_EQ(0, std::memcmp(singles.data(), whole.data(), singles.size() * sizeof(float)));
}

// Events change state at once but are heard from the next frame boundary on.
TEST(Frame, EventMidFrameIsHeardFromTheNextFrame) {
  Engine quiet, played;
  std::vector<float> a = quiet.render(50), b = played.render(50);
  send(*played, {0x90, 60, 127});
  EXPECT_EQ(played->voiceChannel[0], 0);
  // 50 samples of the frame are already out, so 78 finish it and 128 more make up the next one.
  a = quiet.render(78 + 128);
  b = played.render(78 + 128);
  // Output is interleaved, two floats per sample: the first 156 floats must match, and the 256
  // after them must differ.
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 2 * 78 * sizeof(float)));
  EXPECT_NE(0, std::memcmp(a.data() + 2 * 78, b.data() + 2 * 78, 2 * 128 * sizeof(float)));
}

TEST(Frame, CountZeroStartsNoFrame) {
  Engine e;
  send(*e, {0x90, 60, 100});
  float sentinel[2] = {7.0f, 7.0f};
  synthRender(*e, sentinel, 0, nullptr, 0);
  // frameRemain counts the samples of the current frame not yet handed out. At 0 the next sample
  // asked for starts a frame, which leaves 128 - 1 = 127 below.
  EXPECT_EQ(e->frameRemain, 0);
  EXPECT_EQ(e->voices[0].env[0].stage, EnvStage::Attack);  // no control tick ran
  EXPECT_EQ(sentinel[0], 7.0f);
  synthRender(*e, sentinel, 1, nullptr, 0);
  EXPECT_EQ(e->frameRemain, 127);
}

TEST(Frame, AddModeAndSplitOutput) {
  Engine a, b;
  send(*a, {0x90, 60, 100});
  send(*b, {0x90, 60, 100});
  std::vector<float> ref = a.render(200);

  std::vector<float> left(200, 0.25f), right(200, -0.5f);
  synthRender(*b, left.data(), 50, right.data(), 1);
  // Resumes with 78 samples of the first frame left and crosses into the second.
  synthRender(*b, left.data() + 50, 150, right.data() + 50, 1);
  for (int i = 0; i < 200; ++i) {
    // Exact equality holds because the expected value is the same single float addition onto the
    // prefilled buffer.
    ASSERT_EQ(left[i], 0.25f + ref[2 * i]) << i;
    ASSERT_EQ(right[i], -0.5f + ref[2 * i + 1]) << i;
  }

  Engine c;
  send(*c, {0x90, 60, 100});
  std::vector<float> l2(200), r2(200);
  synthRender(*c, l2.data(), 200, r2.data(), 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(l2[i], ref[2 * i]);
    ASSERT_EQ(r2[i], ref[2 * i + 1]);
  }

  Engine d;
  send(*d, {0x90, 60, 100});
  std::vector<float> mixed(400, 1.0f);
  // With a null right pointer the output is interleaved in the first buffer; the final 1 adds to
  // it instead of overwriting.
  synthRender(*d, mixed.data(), 200, nullptr, 1);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(mixed[i], 1.0f + ref[i]);
}

TEST(Frame, InitialState) {
  Engine e;
  for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
    EXPECT_EQ(e->channelControls[ch].controller[7], 127);
    for (int m = 1; m <= 6; ++m) EXPECT_EQ(e->channelControls[ch].controller[m], 0);
    EXPECT_EQ(e->channels[ch].chorus.lineL, e->channelDelayLines[ch][0]);
    EXPECT_EQ(e->channels[ch].chorus.lineMask, 2047);
  }
  EXPECT_EQ(e->globalDelay.lineR, e->globalDelayLine[1]);
  EXPECT_EQ(e->globalDelay.lineMask, 32767);
  for (int v = 0; v < VOICE_COUNT; ++v) EXPECT_EQ(e->voiceChannel[v], -1);
  EXPECT_EQ(e->patchCount, 1u);
  EXPECT_EQ(synthFrameSize(*e), 128);
  EXPECT_EQ(synthStateSize(), sizeof(SynthState));
  EXPECT_EQ(synthSpeechState(*e), &e->speech);
}

TEST(Frame, GlobalCutCoefficients) {
  Engine e;
  Bytes g = transparentGlobals();
  g[11] = 0;
  g[12] = 121;
  synthSetGlobals(*e, g.data());
  // The three expected values fit ((byte + 1) / 128)^2: 0 gives 1/16384, 121 gives 14884/16384 and
  // 126 gives 16129/16384. Each is exact in a float, so no tolerance is needed.
  EXPECT_EQ(e->lowCutCoef, 1.0f / 16384.0f);
  EXPECT_EQ(e->highCutCoef, 0.908447265625f);
  g[12] = 126;
  synthSetGlobals(*e, g.data());
  EXPECT_EQ(e->highCutCoef, 0.98443603515625f);
}

// The frame must fit the block buffers and must not be empty: rates are clamped to 1..96468 Hz.
TEST(Frame, SampleRateClampedToTheBlockSize) {
  auto state = std::make_unique<SynthState>();
  struct Case {
    int32_t rate;
    int32_t stored;
    int32_t frame;
  };
  // The frames equal rate * 128 / 44100 rounded up: 48000 gives 139.3, so 140, and 96468 gives
  // 279.998, so 280. One hertz more would need 281.
  for (Case c : {Case{96468, 96468, 280}, Case{200000, 96468, 280}, Case{0, 1, 1}, Case{-5, 1, 1},
                 Case{22050, 22050, 64}, Case{48000, 48000, 140}}) {
    synthInit(*state, nullptr, c.rate);
    EXPECT_EQ(state->sampleRate, c.stored) << c.rate;
    EXPECT_EQ(synthFrameSize(*state), c.frame) << c.rate;
    // 300 samples exceed the longest frame, 280, so every case crosses a frame boundary.
    std::vector<float> out(2 * 300);
    synthRender(*state, out.data(), 300, nullptr, 0);  // finishes, within the buffers
  }
  // The loop leaves off at 48000, and the rate's constants are shared between engines.
  synthInit(*state, nullptr, 44100);
}

TEST(Frame, Queries) {
  Bytes mono = neutralPatch();
  mono[PATCH_MAX_POLY] = 1;
  Engine e({neutralPatch(), mono});
  // Program 1, the mono patch, goes to channel 2 before its notes. Note pairs without a status
  // byte reuse the last one.
  send(*e, {0xC2, 1, 0x90, 60, 100, 61, 100, 0x92, 62, 100, 63, 100, 0x9F, 70, 1});
  int32_t counts[17];
  synthGetVoiceCounts(*e, counts);
  EXPECT_EQ(counts[0], 2);
  // The second note on the mono channel takes over from the first instead of adding a voice.
  EXPECT_EQ(counts[2], 1);
  EXPECT_EQ(counts[15], 1);
  // Entry 16 is the total over the channels: 2 + 1 + 1.
  EXPECT_EQ(counts[16], 4);
  int32_t programs[16];
  synthGetPrograms(*e, programs);
  EXPECT_EQ(programs[2], 1);
  EXPECT_EQ(programs[0], 0);
}

}  // namespace
}  // namespace ember::test
