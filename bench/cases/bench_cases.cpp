// Benchmark cases shared by `ember bench` and the benchmark program: the heavy 64-voice patch,
// the embedded song rendered in memory, and the one table of unit cases.
#include "bench_cases.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "dsp/env.h"
#include "dsp/fpmode.h"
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

namespace ember::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 128;  // one control frame at 44.1 kHz
constexpr int kRate = 44100;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Declared here, ahead of its definition, because heavyPatch calls it. The declaration sits
// outside the unnamed namespaces on purpose: inside one it would name a different, file-local
// function.
void addRoute(std::vector<uint8_t>& patch, uint8_t source, uint8_t amount, uint8_t dest);

namespace {

// The list is positional, so a byte inserted or dropped shifts every field after it. The fixed
// part is 90 bytes and ends in a route count of 0. The three addRoute calls then append nine bytes
// and raise the count to 3, so the routes must come last.
std::vector<uint8_t> heavyPatch() {
  std::vector<uint8_t> p = {64,  64,  // pan, transpose
                            1,   0,  64,  70, 20,  50,  // osc 1: TriSaw, near a falling saw
                            1,   0,  76,  58, 64,  45,  // osc 2: TriSaw triangle, an octave up
                            1,   0,  52,  66, 110, 40,  // osc 3: TriSaw, near a rising saw, an octave down
                            6,   96, 80,  // filter 1: ladder low-pass
                            6,   80, 60,  // filter 2: ladder low-pass
                            1,   64,  // serial
                            1,   70, 64,  64,  // arctangent overdrive
                            10,  64, 127, 64, 40,  127,  // envelope 1: holds at full sustain
                            30,  70, 60,  64, 50,  100,  // envelope 2
                            3,   0,  0,   70, 0,   2,   40,  // LFO 1: sine
                            0,   1,  0,   50, 32,  0,   30,  // LFO 2: saw
                            0,  // retrigger
                            100, 40, 40,  50, 50,  40,  40, 1,  30,  // volume, links in/out, sends, fxOrder, boost
                            1,   80, 64,  64,  // channel overdrive
                            96,  80, 3,   4,  60,  30,  32,  // chorus
                            1,   0,  1,   2,  60,  64,  10, 40, 64,  // compressor: peak, linked
                            8,   0};  // maxPoly, routeCount
  addRoute(p, 0, 90, 21);  // velocity -> cutoff 1
  addRoute(p, 9, 80, 24);  // envelope 2 -> cutoff 2
  addRoute(p, 10, 70, 5);  // LFO 1 -> osc 1 detune
  return p;
}

// Callers get only a pointer to this table and no length, so its 23 bytes are a contract:
// stripSong copies exactly that many.
const uint8_t kGlobals[23] = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 1, 0, 1, 2, 90, 32, 20, 64, 64, 0};

// Runs block() until at least minSeconds have passed; returns ns per item.
double timePerItem(double minSeconds, int items, const std::function<void()>& block) {
  // The clock is read once per 64 calls, which keeps its cost out of the result for short blocks.
  // The body runs before the test, so even minSeconds 0 gives 64 calls and a nonzero divisor. For
  // example, 640 calls of 128 items in 1 ms give 1e6 / 81920, about 12.2 ns per item.
  long long reps = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0.0;
  do {
    for (int i = 0; i < 64; ++i) block();
    reps += 64;
    elapsed = secondsSince(start);
  } while (elapsed < minSeconds);
  return elapsed * 1e9 / (static_cast<double>(reps) * items);
}

volatile float sink;  // keeps each unit's output alive

// A repeating ramp of 13 values from -0.05 to 0.07, the same on each run so that timings compare.
// A count of 0 leaves the buffer as it was.
void fill(float* buf, int count) {
  for (int i = 0; i < count; ++i) buf[i] = 0.01f * static_cast<float>(i % 13) - 0.05f;
}

}  // namespace

std::vector<uint8_t> patchMapOf(const std::vector<uint8_t>& patch) {
  // The table entry is four bytes, low byte first, so the offset 4 needs just its first byte set
  // and the zero fill supplies the rest. buildPatchMap writes the same layout for several patches.
  std::vector<uint8_t> map(4 + patch.size(), 0);
  map[0] = 4;  // one offset: the patch follows the table
  for (size_t i = 0; i < patch.size(); ++i) map[4 + i] = patch[i];
  return map;
}

// Works only on a patch whose route list is its tail, since the three bytes go at the very end and
// are found through the count. The patch must already reach past PATCH_ROUTE_COUNT. The count is
// one byte, so it holds at most 255.
void addRoute(std::vector<uint8_t>& patch, uint8_t source, uint8_t amount, uint8_t dest) {
  patch.push_back(source);
  patch.push_back(amount);
  patch.push_back(dest);
  patch[PATCH_ROUTE_COUNT] += 1;
}

std::vector<uint8_t> heavyPatchMap() { return patchMapOf(heavyPatch()); }

// Points at static storage, so the caller neither frees it nor has to copy it to keep it.
const uint8_t* busyGlobals() { return kGlobals; }

double heavyVoicesRealtime(double seconds, LaneStats* lanes) {
  std::unique_ptr<SynthState> state = std::make_unique<SynthState>();
  // Kept in a local so that the bytes outlive the last synthRender call.
  std::vector<uint8_t> map = heavyPatchMap();
  // Set before synthInit, as SongEngine does too, so that repeated runs start from the same LFO
  // seed.
  lfoUseFixedSeed(1);
  synthInit(*state, map.data(), kRate);
  synthSetGlobals(*state, kGlobals);
  for (int v = 0; v < 64; ++v) {
    // Voice 10, for example, becomes status 0x92 and note 46: channel 2, eight semitones above
    // that channel's previous note. Each of the eight channels ends up with eight notes, exactly
    // the patch's maxPoly of 8, and the notes span 36 to 99. 0xFD ends the event list.
    const uint8_t s[] = {static_cast<uint8_t>(0x90 + v % 8), static_cast<uint8_t>(36 + v), 100, 0xFD};
    synthProcessEvents(*state, s);
  }
  const long long total = static_cast<long long>(seconds * kRate);
  std::vector<float> out(2 * 4096);
  // The clock starts after setup and the note events, so only rendering is timed.
  const Clock::time_point start = Clock::now();
  for (long long done = 0; done < total; done += 4096) {
    // The last chunk is cut to what is left: one second is 44100 frames, ten chunks of 4096 and
    // one of 3140. Each chunk overwrites the same buffer, as only the time matters.
    const int k = static_cast<int>(total - done < 4096 ? total - done : 4096);
    synthRender(*state, out.data(), k, nullptr, 0);
  }
  const double wall = secondsSince(start);
  sink = out[0];
  if (lanes != nullptr) *lanes = state->laneStats;
  // Ten seconds of audio rendered in half a second of wall time gives 20.
  return static_cast<double>(total) / kRate / wall;
}

// Drives the one shared player, so it replaces whatever that player had loaded and must not
// overlap other use of it. If the image is refused it returns 0.0 at once, leaving audioSeconds
// and lanes unwritten, so callers must check the result before reading them.
double songRealtime(const uint8_t* image, size_t size, double* audioSeconds, LaneStats* lanes) {
  std::string error;
  playerInit(1000);
  if (!playerLoadChecked(image, size, kRate, error)) return 0.0;
  std::vector<float> buffer(2 * 4096);
  playerPlay(0);
  long long frames = 0;
  const long long cap = 3600LL * kRate;  // an hour: a song that never ends stops here
  const Clock::time_point start = Clock::now();
  // The end is tested only between chunks and a chunk counts whole, so the reported length is
  // rounded up to a multiple of 4096 frames, about 93 ms. For the same reason the cap can be
  // passed by less than one chunk.
  while (playerIsPlaying() && frames < cap) {
    playerRender(buffer.data(), 4096, 0);
    frames += 4096;
  }
  const double wall = secondsSince(start);
  sink = buffer[0];
  // Copied before playerUnload, while the player still holds the song's state.
  if (lanes != nullptr) *lanes = playerSynthState().laneStats;
  playerUnload();
  if (audioSeconds != nullptr) *audioSeconds = static_cast<double>(frames) / kRate;
  return static_cast<double>(frames) / kRate / wall;
}

// passes[m] is the number of passes that carried m voices, so the voice total weights each count
// by its index. With 100 passes of 8, 50 passes of 4 and 50 frames, that is 1000 voices in 150
// passes: 6.67 voices per pass and 3 passes per frame. Either ratio is 0 when its divisor is 0, as
// after a render with no voices.
Occupancy occupancyOf(const LaneStats& lanes) {
  double passes = 0.0;
  double voices = 0.0;
  for (int m = 1; m <= 16; ++m) {
    passes += static_cast<double>(lanes.passes[m]);
    voices += static_cast<double>(m) * static_cast<double>(lanes.passes[m]);
  }
  const double frames = static_cast<double>(lanes.frames);
  return {passes > 0.0 ? voices / passes : 0.0, frames > 0.0 ? passes / frames : 0.0};
}

namespace {

// The blocks a unit case renders over: its own signal buffer, and the link buses and send bus
// it reads.
struct Buffers {
  // Room for one stereo block, left and right interleaved. Mono renders touch only the first
  // kBlock floats. The alignment is the 32-byte width of an AVX register.
  alignas(32) float buf[2 * kBlock];
  alignas(32) float link[2 * kBlock];
  alignas(32) float bus[kBlock];
};

// filled counts floats, not frames: kBlock for a mono signal, 2 * kBlock for a stereo one, 0 for
// units that take no input from buf. make_shared zeroes the record first, so whatever is not
// filled starts silent.
std::shared_ptr<Buffers> buffers(int filled) {
  auto b = std::make_shared<Buffers>();
  fill(b->buf, filled);
  fill(b->link, 2 * kBlock);
  fill(b->bus, kBlock);
  return b;
}

// A case that owns its unit record (and any storage it points into) and its buffers.
template <class Unit, class Run>
UnitCase unitCase(std::string name, int items, std::shared_ptr<Unit> unit, const std::shared_ptr<Buffers>& b, Run run) {
  // The closure holds both shared pointers, so the unit and its buffers live as long as any copy
  // of the case, and copies share one state. Nothing is reset between runs: a unit that renders in
  // place takes its last output as its next input. Every run must leave something of its result in
  // buf[5], which is what goes to sink.
  return {std::move(name), items, [unit, b, run] {
            run(*unit, *b);
            sink = b->buf[5];
          }};
}

// A modulated delay with the lines it points into (lineMask + 1 samples of each used).
template <class Run>
UnitCase delayCase(std::string name, int32_t lineMask, std::array<float, MODDELAY_PARAM_COUNT> params, Run run) {
  struct Delay {
    ModDelay md;
    float lines[2][32768];
  };
  // The record stays at one heap address for good. A copy of it would still point into the lines
  // of the first.
  auto d = std::make_shared<Delay>();
  // Must come before the assignments below, since it would wipe the line pointers and the mask.
  d->md = ModDelay{};
  d->md.lineL = d->lines[0];
  d->md.lineR = d->lines[1];
  // One less than the line length, so 2047 uses 2048 samples. It may not exceed 32767, the last
  // index of the arrays above.
  d->md.lineMask = lineMask;
  modDelayInit(d->md);
  modDelaySet(d->md, params.data());
  // The whole Delay is handed over as the unit, not just md, so that the lines stay alive with it.
  return unitCase(std::move(name), kBlock, d, buffers(2 * kBlock), [run](Delay& dl, Buffers& b) { run(dl.md, b); });
}

// The voice's units: oscillators, filters, shaper modes and the DC blocker.
void addVoiceUnitCases(std::vector<UnitCase>& cases) {
  // Indexed by the mode number, which starts at 1 here; the empty first entry only keeps the two
  // in step. The filter, distortion and compressor names work the same way.
  const char* oscNames[] = {"", "TriSaw", "Pulse", "Sine", "Noise", "FmSine", "AuxA", "AuxB"};
  for (int mode = 1; mode <= 7; ++mode) {
    auto osc = std::make_shared<Osc>();
    oscInit(*osc, 0);
    // Note 69 is A4 in MIDI numbering. It is written into the record directly because no voice is
    // there to supply a pitch.
    osc->note = 69.0f;
    const float params[OSC_PARAM_COUNT] = {static_cast<float>(mode), 0.0f, 64.0f, 66.0f, 40.0f, 100.0f};
    oscSet(*osc, params);
    // The one link buffer stands in for both link inputs.
    cases.push_back(unitCase(std::string("osc ") + oscNames[mode], kBlock, osc, buffers(kBlock),
                             [](Osc& o, Buffers& b) { oscRender(o, b.buf, kBlock, b.link, b.link); }));
  }
  const char* vcfNames[] = {"", "Low", "Band", "High", "Notch", "Peak", "LadderLow", "LadderHigh"};
  for (int mode = 1; mode <= 7; ++mode) {
    auto vcf = std::make_shared<Vcf>();
    vcfInit(*vcf);
    const float params[VCF_PARAM_COUNT] = {static_cast<float>(mode), 80.0f, 60.0f};
    vcfSet(*vcf, params);
    // Input and output are the same block, so each run filters what the previous run left there.
    cases.push_back(unitCase(std::string("filter ") + vcfNames[mode], kBlock, vcf, buffers(kBlock),
                             [](Vcf& v, Buffers& b) { vcfRender(v, b.buf, b.buf, kBlock); }));
  }
  const char* distNames[] = {"", "overdrive", "clip", "bit crusher", "sample-and-hold", "filter Low"};
  for (int mode = 1; mode <= 5; ++mode) {
    const float params[DIST_PARAM_COUNT] = {static_cast<float>(mode), 60.0f, 70.0f, 64.0f};
    // Each mode gives two cases with a Dist of their own, so neither run disturbs the state of the
    // other.
    for (bool stereo : {false, true}) {
      auto dist = std::make_shared<Dist>();
      distInit(*dist);
      distSet(*dist, params);
      const std::string name = std::string("distortion ") + distNames[mode] + (stereo ? " (stereo frame)" : " (mono)");
      if (stereo) {
        // The item count is kBlock here as well, though twice as many floats are handled: the
        // result is time per stereo frame, comparable with the mono figure as a cost per step of
        // time.
        cases.push_back(unitCase(name, kBlock, dist, buffers(2 * kBlock),
                                 [](Dist& d, Buffers& b) { distRenderStereo(d, b.buf, b.buf, kBlock); }));
      } else {
        cases.push_back(unitCase(name, kBlock, dist, buffers(2 * kBlock),
                                 [](Dist& d, Buffers& b) { distRenderMono(d, b.buf, b.buf, kBlock); }));
      }
    }
  }
  {
    auto mono = std::make_shared<DcFilter>();
    auto stereo = std::make_shared<DcFilter>();
    dcInit(*mono);
    dcInit(*stereo);
    cases.push_back(unitCase("DC blocker (mono)", kBlock, mono, buffers(2 * kBlock),
                             [](DcFilter& dc, Buffers& b) { dcRenderMono(dc, b.buf, b.buf, kBlock); }));
    cases.push_back(unitCase("DC blocker (stereo frame)", kBlock, stereo, buffers(2 * kBlock),
                             [](DcFilter& dc, Buffers& b) { dcRenderStereo(dc, b.buf, b.buf, kBlock); }));
  }
}

// The channel strip's and the master bus's units.
void addStripAndMasterCases(std::vector<UnitCase>& cases) {
  {
    auto boost = std::make_shared<Boost>();
    boostInit(*boost);
    boostSet(*boost, 64.0f);
    cases.push_back(unitCase("bass boost (stereo frame)", kBlock, boost, buffers(2 * kBlock),
                             [](Boost& bo, Buffers& b) { boostRender(bo, b.buf, kBlock); }));
  }
  // The chorus insert on a channel's short line, the master delay's send on its long one.
  cases.push_back(delayCase("chorus insert (stereo frame)", 2047, {96.0f, 80.0f, 3.0f, 4.0f, 60.0f, 30.0f, 32.0f},
                            [](ModDelay& md, Buffers& b) { modDelayRenderInsert(md, b.buf, kBlock); }));
  cases.push_back(delayCase("master delay send (stereo frame)", 32767, {100.0f, 80.0f, 62.0f, 66.0f, 0.0f, 0.0f, 64.0f},
                            [](ModDelay& md, Buffers& b) { modDelayRenderSend(md, b.bus, b.buf, kBlock); }));
  {
    // The scratch block lives beside the compressor so that it lasts as long as the case. It is
    // sized by the engine's BLOCK_MAX and not by kBlock.
    struct Comp {
      Compressor comp;
      float scratch[2 * BLOCK_MAX];
    };
    const char* names[] = {"", "peak", "RMS"};
    for (int mode = 1; mode <= 2; ++mode) {
      auto comp = std::make_shared<Comp>();
      compInit(comp->comp);
      const float params[COMP_PARAM_COUNT] = {
          static_cast<float>(mode), 0.0f, 1.0f, 2.0f, 60.0f, 64.0f, 10.0f, 40.0f, 64.0f};
      compSet(comp->comp, params);
      cases.push_back(unitCase(std::string("compressor ") + names[mode] + " (stereo frame)", kBlock, comp,
                               buffers(2 * kBlock),
                               [](Comp& c, Buffers& b) { compRender(c.comp, b.buf, kBlock, c.scratch); }));
    }
  }
  {
    auto rev = std::make_shared<Reverb>();
    reverbInit(*rev);
    const float params[REVERB_PARAM_COUNT] = {112.0f, 32.0f, 63.0f, 100.0f};
    reverbSet(*rev, params);
    // The input comes from bus and the output goes to buf, which therefore starts at zero.
    cases.push_back(unitCase("reverb (stereo frame)", kBlock, rev, buffers(0),
                             [](Reverb& r, Buffers& b) { reverbRender(r, b.bus, b.buf, kBlock); }));
  }
}

// The per-tick control units: envelope and LFOs.
void addControlCases(std::vector<UnitCase>& cases) {
  {
    // The tick counter has to survive from run to run, because a run is a single tick and the gate
    // follows from the count.
    struct Ticked {
      Env env;
      int tick;
    };
    auto env = std::make_shared<Ticked>();
    envInit(env->env);
    env->tick = 0;
    const float params[ENV_PARAM_COUNT] = {10.0f, 64.0f, 100.0f, 64.0f, 40.0f, 120.0f};
    envSet(env->env, params);
    // With one item per run, the cost of the call through std::function counts in full, whereas a
    // block case spreads it over 128 items.
    cases.push_back(unitCase("envelope (per tick)", 1, env, buffers(0), [](Ticked& t, Buffers& b) {
      // Ticks 900 to 1023 drop the gate, and tick 1024 wraps to 0 and raises it again, so the
      // timing mixes held, released and restarted ticks.
      envTick(t.env, (++t.tick & 1023) < 900 ? 1 : 0);  // the gate held for 900 ticks of 1024
      b.buf[5] = t.env.out;
    }));
  }
  // Starts at 0, unlike the loops above, because mode 0 is a waveform here and not an off state.
  for (int mode = 0; mode <= 4; ++mode) {
    auto lfo = std::make_shared<Lfo>();
    lfoInit(*lfo);
    const float params[LFO_PARAM_COUNT] = {static_cast<float>(mode), 0.0f, 0.0f, 70.0f, 0.0f, 2.0f, 40.0f};
    lfoSet(*lfo, params);
    cases.push_back(
        unitCase("LFO mode " + std::to_string(mode) + " (per tick)", 1, lfo, buffers(0), [](Lfo& l, Buffers& b) {
          lfoTick(l);
          b.buf[5] = l.out;
        }));
  }
}

}  // namespace

// The rate comes first because the set routines read constants derived from it. Each call builds
// new units, so a second list does not continue from the state of the first.
std::vector<UnitCase> unitCases() {
  setSampleRate(kRate);
  lfoUseFixedSeed(1);
  std::vector<UnitCase> cases;
  addVoiceUnitCases(cases);
  addStripAndMasterCases(cases);
  addControlCases(cases);
  return cases;
}

// The floating-point scope is opened before the units are built and stays until the rows are done,
// so it covers setup and timing alike. The 38 cases run one after another: minSeconds 0.1 takes at
// least 3.8 seconds.
std::vector<UnitTiming> timeUnits(double minSeconds) {
  FpModeScope fp;
  std::vector<UnitTiming> rows;
  for (const UnitCase& c : unitCases()) rows.push_back({c.name, timePerItem(minSeconds, c.items, c.run)});
  return rows;
}

}  // namespace ember::bench
