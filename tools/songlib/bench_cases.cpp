// Benchmark cases shared by `ember bench` and bench/: the heavy 64-voice patch, the embedded
// song rendered in memory, and every unit timed per sample.
#include "songlib/bench_cases.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dsp/env.h"
#include "dsp/lfo.h"
#include "dsp/mathutil.h"
#include "dsp/osc.h"
#include "dsp/vcf.h"
#include "fx/boost.h"
#include "fx/compressor.h"
#include "fx/dcfilter.h"
#include "fx/dist.h"
#include "fx/moddelay.h"
#include "fx/reverb.h"
#include "player/player.h"
#include "synth/synth.h"

namespace ember::songlib {

namespace {

using Clock = std::chrono::steady_clock;
// timeUnits passes this as the item count for its sample and frame rows, so a stereo row covers
// 128 frames, which are 256 floats. That is why buf holds 2 * kBlock.
constexpr int kBlock = 128;  // one control frame at 44.1 kHz
constexpr int kRate = 44100;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The initializer makes 90 bytes with the route count last and still 0; the three routes then add
// 3 bytes each, giving 99. The fields are positional, so adding or dropping one byte shifts the
// meaning of all that follow.
std::vector<uint8_t> heavyPatch() {
  std::vector<uint8_t> p = {
      64, 64,                    // pan, transpose
      1, 0, 64, 70, 20, 50,      // osc 1: TriSaw, near a falling saw
      1, 0, 76, 58, 64, 45,      // osc 2: TriSaw triangle, an octave up
      1, 0, 52, 66, 110, 40,     // osc 3: TriSaw, near a rising saw, an octave down
      6, 96, 80,                 // filter 1: ladder low-pass
      6, 80, 60,                 // filter 2: ladder low-pass
      1, 64,                     // serial
      1, 70, 64, 64,             // arctangent overdrive
      10, 64, 127, 64, 40, 127,  // envelope 1: holds at full sustain
      30, 70, 60, 64, 50, 100,   // envelope 2
      3, 0, 0, 70, 0, 2, 40,     // LFO 1: sine
      0, 1, 0, 50, 32, 0, 30,    // LFO 2: saw
      0,                         // retrigger
      100, 40, 40, 50, 50, 40, 40, 1, 30,  // volume, links in/out, sends, fxOrder, boost
      1, 80, 64, 64,                       // channel overdrive
      96, 80, 3, 4, 60, 30, 32,            // chorus
      1, 0, 1, 2, 60, 64, 10, 40, 64,      // compressor: peak, linked
      8, 0};                               // maxPoly, routeCount
  // Routes sit behind the count byte, so records are only appended and the count is raised in
  // step, ending at 3. Indexing p afresh stays valid when push_back has moved the storage; a saved
  // pointer to the count would not.
  auto route = [&](uint8_t s, uint8_t a, uint8_t d) {
    p.push_back(s);
    p.push_back(a);
    p.push_back(d);
    p[PATCH_ROUTE_COUNT] += 1;
  };
  route(0, 90, 21);   // velocity -> cutoff 1
  route(9, 80, 24);   // envelope 2 -> cutoff 2
  route(10, 70, 5);   // LFO 1 -> osc 1 detune
  return p;
}

const uint8_t kGlobals[23] = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 1, 0, 1, 2, 90, 32, 20, 64, 64, 0};

// Runs block() until at least minSeconds have passed; returns ns per item.
double timePerItem(double minSeconds, int items, const std::function<void()>& block) {
  long long reps = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0.0;
  // The clock is read once per 64 blocks, which keeps its cost out of the result. At least one
  // batch runs even when minSeconds is 0, so the division below never has zero repetitions.
  do {
    for (int i = 0; i < 64; ++i) block();
    reps += 64;
    elapsed = secondsSince(start);
  } while (elapsed < minSeconds);
  // The last batch counts in both time and repetitions. For example, one batch of 128-item blocks
  // taking 1 ms gives 1e6 ns / (64 * 128), about 122 ns per item.
  return elapsed * 1e9 / (static_cast<double>(reps) * items);
}

volatile float sink;  // keeps each unit's output alive

// A repeating 13-step ramp from -0.05 to 0.07, so the units get a small, non-silent signal that is
// the same on each run.
void fill(float* buf, int count) {
  for (int i = 0; i < count; ++i) buf[i] = 0.01f * static_cast<float>(i % 13) - 0.05f;
}

}  // namespace

// The map is a 4-byte little-endian offset, counted from the map's start, followed by the patch: 4
// + 99 = 103 bytes. Setting the lowest byte alone is enough because the offset is below 256.
std::vector<uint8_t> heavyPatchMap() {
  std::vector<uint8_t> p = heavyPatch();
  std::vector<uint8_t> map(4 + p.size(), 0);
  map[0] = 4;  // one offset: the patch follows the table
  for (size_t i = 0; i < p.size(); ++i) map[4 + i] = p[i];
  return map;
}

// Points to static storage, so the caller must not free it and may keep it.
const uint8_t* busyGlobals() { return kGlobals; }

// Returns seconds of audio per second of wall time: 10 s rendered in 0.5 s gives 20. Setup and the
// note-ons happen before the clock starts, so only synthRender is measured.
double heavyVoicesRealtime(double seconds) {
  std::unique_ptr<SynthState> state = std::make_unique<SynthState>();
  std::vector<uint8_t> map = heavyPatchMap();
  // A fixed seed keeps random LFO values the same between runs, so that timings can be compared.
  lfoUseFixedSeed(1);
  synthInit(*state, map.data(), kRate);
  synthSetGlobals(*state, kGlobals);
  for (int v = 0; v < 64; ++v) {
    // Spreads the notes over channels 0 to 7, eight on each, matching the patch's maxPoly of 8.
    // For v = 9 this is channel 1, note 45; the highest note is 99. No length is passed, so 0xFD
    // has to end the list. No note-off follows, and envelope 1 holds at full sustain, so the
    // voices go on sounding.
    const uint8_t s[] = {static_cast<uint8_t>(0x90 + v % 8), static_cast<uint8_t>(36 + v), 100, 0xFD};
    synthProcessEvents(*state, s);
  }
  const long long total = static_cast<long long>(seconds * kRate);
  std::vector<float> out(2 * 4096);
  const Clock::time_point start = Clock::now();
  for (long long done = 0; done < total; done += 4096) {
    // The last block is cut to what remains: for one second, ten blocks of 4096 and then 3140
    // frames. The ratio can therefore use total exactly.
    const int k = static_cast<int>(total - done < 4096 ? total - done : 4096);
    synthRender(*state, out.data(), k, nullptr, 0);
  }
  const double wall = secondsSince(start);
  sink = out[0];
  return static_cast<double>(total) / kRate / wall;
}

// Returns audio time over wall time, like heavyVoicesRealtime, but through the player and until
// the song ends.
double songRealtime(const uint8_t* image, size_t size, double* audioSeconds) {
  std::string error;
  playerInit(1000);
  // A refused image gives 0.0, drops the error text and leaves *audioSeconds unwritten, so the
  // caller needs its own initial value there.
  if (!playerLoadChecked(image, size, kRate, error)) return 0.0;
  std::vector<float> buffer(2 * 4096);
  playerPlay(0);
  long long frames = 0;
  const long long cap = 3600LL * kRate;  // an hour: a song that never ends stops here
  const Clock::time_point start = Clock::now();
  // Frames are counted in whole blocks, so a song that stops inside one still counts all 4096. The
  // cap is tested before a block, so a run that reaches it ends at 158760960 frames, 960 past the
  // hour.
  while (playerIsPlaying() && frames < cap) {
    playerRender(buffer.data(), 4096, 0);
    frames += 4096;
  }
  const double wall = secondsSince(start);
  sink = buffer[0];
  playerUnload();
  if (audioSeconds != nullptr) *audioSeconds = static_cast<double>(frames) / kRate;
  return static_cast<double>(frames) / kRate / wall;
}

// Each row sets up its unit first and then times only the render call. There are 38 rows and each
// takes at least minSeconds, so 0.1 means about 4 seconds in all.
std::vector<UnitTiming> timeUnits(double minSeconds) {
  // The init and set calls below take no rate, so it has to be in place before the first of them.
  setSampleRate(kRate);
  lfoUseFixedSeed(1);
  std::vector<UnitTiming> rows;
  // Static buffers are shared by the rows and by all calls, so this function must not run on two
  // threads at once.
  alignas(16) static float buf[2 * kBlock];
  alignas(16) static float link[2 * kBlock];
  alignas(16) static float bus[kBlock];
  fill(link, 2 * kBlock);
  fill(bus, kBlock);
  // The modes start at 1; the empty name at index 0 lets the mode index the table directly.
  const char* oscNames[] = {"", "TriSaw", "Pulse", "Sine", "Noise", "FmSine", "AuxA", "AuxB"};
  for (int mode = 1; mode <= 7; ++mode) {
    Osc osc{};
    oscInit(osc, 0);
    osc.note = 69.0f;
    const float params[OSC_PARAM_COUNT] = {static_cast<float>(mode), 0.0f, 64.0f, 66.0f, 40.0f, 100.0f};
    oscSet(osc, params);
    fill(buf, kBlock);
    rows.push_back({std::string("osc ") + oscNames[mode], timePerItem(minSeconds, kBlock, [&] {
                      oscRender(osc, buf, kBlock, link, link);
                      sink = buf[5];
                    })});
  }
  const char* vcfNames[] = {"", "Low", "Band", "High", "Notch", "Peak", "LadderLow", "LadderHigh"};
  for (int mode = 1; mode <= 7; ++mode) {
    Vcf vcf{};
    vcfInit(vcf);
    const float params[VCF_PARAM_COUNT] = {static_cast<float>(mode), 80.0f, 60.0f};
    vcfSet(vcf, params);
    fill(buf, kBlock);
    rows.push_back({std::string("filter ") + vcfNames[mode], timePerItem(minSeconds, kBlock, [&] {
                      // Input and output are the same buffer, so each call filters the previous
                      // call's result; the ramp from fill is only the first input.
                      vcfRender(vcf, buf, buf, kBlock);
                      sink = buf[5];
                    })});
  }
  const char* distNames[] = {"", "overdrive", "clip", "bit crusher", "sample-and-hold", "filter Low"};
  for (int mode = 1; mode <= 5; ++mode) {
    Dist dist{};
    distInit(dist);
    const float params[DIST_PARAM_COUNT] = {static_cast<float>(mode), 60.0f, 70.0f, 64.0f};
    distSet(dist, params);
    fill(buf, 2 * kBlock);
    rows.push_back({std::string("distortion ") + distNames[mode] + " (mono)", timePerItem(minSeconds, kBlock, [&] {
                      distRenderMono(dist, buf, buf, kBlock);
                      sink = buf[5];
                    })});
    // Continues with the state and buffer the mono row left. The result is per frame, so it covers
    // two samples where the mono row covers one.
    rows.push_back({std::string("distortion ") + distNames[mode] + " (stereo frame)",
                    timePerItem(minSeconds, kBlock, [&] {
                      distRenderStereo(dist, buf, buf, kBlock);
                      sink = buf[5];
                    })});
  }
  {
    DcFilter dc{};
    dcInit(dc);
    fill(buf, 2 * kBlock);
    rows.push_back({"DC blocker (mono)", timePerItem(minSeconds, kBlock, [&] {
                      dcRenderMono(dc, buf, buf, kBlock);
                      sink = buf[5];
                    })});
    rows.push_back({"DC blocker (stereo frame)", timePerItem(minSeconds, kBlock, [&] {
                      dcRenderStereo(dc, buf, buf, kBlock);
                      sink = buf[5];
                    })});
  }
  {
    Boost boost{};
    boostInit(boost);
    boostSet(boost, 64.0f);
    fill(buf, 2 * kBlock);
    rows.push_back({"bass boost (stereo frame)", timePerItem(minSeconds, kBlock, [&] {
                      boostRender(boost, buf, kBlock);
                      sink = buf[5];
                    })});
  }
  {
    static float lines[2][32768];
    ModDelay md{};
    md.lineL = lines[0];
    md.lineR = lines[1];
    // A mask is a power of two minus one and must stay below the line's length. The chorus uses
    // the first 2048 samples of each line, about 46 ms; the send below uses all 32768, about 743
    // ms, of the same memory.
    md.lineMask = 2047;
    modDelayInit(md);
    const float chorus[MODDELAY_PARAM_COUNT] = {96.0f, 80.0f, 3.0f, 4.0f, 60.0f, 30.0f, 32.0f};
    modDelaySet(md, chorus);
    fill(buf, 2 * kBlock);
    rows.push_back({"chorus insert (stereo frame)", timePerItem(minSeconds, kBlock, [&] {
                      modDelayRenderInsert(md, buf, kBlock);
                      sink = buf[5];
                    })});
    ModDelay send{};
    send.lineL = lines[0];
    send.lineR = lines[1];
    send.lineMask = 32767;
    modDelayInit(send);
    const float delay[MODDELAY_PARAM_COUNT] = {100.0f, 80.0f, 62.0f, 66.0f, 0.0f, 0.0f, 64.0f};
    modDelaySet(send, delay);
    rows.push_back({"master delay send (stereo frame)", timePerItem(minSeconds, kBlock, [&] {
                      modDelayRenderSend(send, bus, buf, kBlock);
                      sink = buf[5];
                    })});
  }
  {
    std::unique_ptr<Compressor> comp = std::make_unique<Compressor>();
    static float scratch[2 * 280];
    const char* names[] = {"", "peak", "RMS"};
    for (int mode = 1; mode <= 2; ++mode) {
      // One Compressor serves both modes, so this call is what separates the second row from the
      // state left by the first.
      compInit(*comp);
      const float params[COMP_PARAM_COUNT] = {static_cast<float>(mode), 0.0f, 1.0f, 2.0f, 60.0f,
                                              64.0f, 10.0f, 40.0f, 64.0f};
      compSet(*comp, params);
      fill(buf, 2 * kBlock);
      rows.push_back({std::string("compressor ") + names[mode] + " (stereo frame)",
                      timePerItem(minSeconds, kBlock, [&] {
                        compRender(*comp, buf, kBlock, scratch);
                        sink = buf[5];
                      })});
    }
  }
  {
    std::unique_ptr<Reverb> rev = std::make_unique<Reverb>();
    reverbInit(*rev);
    const float params[REVERB_PARAM_COUNT] = {112.0f, 32.0f, 63.0f, 100.0f};
    reverbSet(*rev, params);
    rows.push_back({"reverb (stereo frame)", timePerItem(minSeconds, kBlock, [&] {
                      reverbRender(*rev, bus, buf, kBlock);
                      sink = buf[5];
                    })});
  }
  {
    Env env{};
    envInit(env);
    const float params[ENV_PARAM_COUNT] = {10.0f, 64.0f, 100.0f, 64.0f, 40.0f, 120.0f};
    envSet(env, params);
    int tick = 0;
    rows.push_back({"envelope (per tick)", timePerItem(minSeconds, 1, [&] {
                      // The gate is on for 900 ticks and off for 124 in each 1024, so a long
                      // enough run times the release as well as the held stages. A single batch of
                      // 64 ticks would see the gate on throughout.
                      envTick(env, (++tick & 1023) < 900 ? 1 : 0);
                      sink = env.out;
                    })});
  }
  // Unlike the units above, mode 0 is timed too. With one item per block, the cost of calling
  // through std::function falls on each tick instead of being spread over 128 samples.
  for (int mode = 0; mode <= 4; ++mode) {
    Lfo lfo{};
    lfoInit(lfo);
    const float params[LFO_PARAM_COUNT] = {static_cast<float>(mode), 0.0f, 0.0f, 70.0f, 0.0f, 2.0f, 40.0f};
    lfoSet(lfo, params);
    rows.push_back({"LFO mode " + std::to_string(mode) + " (per tick)", timePerItem(minSeconds, 1, [&] {
                      lfoTick(lfo);
                      sink = lfo.out;
                    })});
  }
  return rows;
}

}  // namespace ember::songlib
