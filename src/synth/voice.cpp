// Voice setup and render: patch lookup, parameter conversion, note start and release, the
// control tick, and the chain oscillators -> filters -> distortion -> DC blocker -> channel.
#include "synth/voice.h"

#include <cmath>
#include <cstring>

#include "dsp/mathutil.h"
#include "synth/voice_step.h"

namespace ember {

void voiceInit(Voice& voice) {
  for (int i = 0; i < 3; ++i) oscInit(voice.osc[i], i);
  envInit(voice.env[0]);
  envInit(voice.env[1]);
  vcfInit(voice.vcf[0]);
  vcfInit(voice.vcf[1]);
  lfoInit(voice.lfo[0]);
  lfoInit(voice.lfo[1]);
  distInit(voice.dist);
  dcInit(voice.dc);
  voice.setValid = 0;
}

namespace {

// Any of the count parameters from first on changed.
inline bool anyChanged(uint64_t changed, int first, int count) {
  return ((changed >> first) & ((uint64_t{1} << count) - 1)) != 0;
}

}  // namespace

// p holds the 59 voice parameters on the 0..128 scale (patch bytes 0..58 plus modulation).
// A unit whose parameters repeat bit for bit those of the voice's last set (at the same note
// and rate) is not set again: each set is a function of its own parameters alone (the
// oscillators' also of the transpose), so its coefficients stand. So are the voice's own
// gains and settings.
void voiceSet(Voice& voice, const float* p, uint64_t changed) {
  auto unitChanged = [&](int first, int count) { return anyChanged(changed, first, count); };
  const bool pitchChanged = unitChanged(PATCH_TRANSPOSE, 1);
  if (pitchChanged) {
    voice.transpose = p[PATCH_TRANSPOSE] - 64.0f;
    float pitch = static_cast<float>(voice.note) + voice.transpose;  // semitones; each oscillator adds its own tuning
    for (int i = 0; i < 3; ++i) voice.osc[i].note = pitch;
  }
  if (unitChanged(PATCH_FILTER_ROUTING, 1)) voice.filterRouting = roundToInt(p[PATCH_FILTER_ROUTING]);
  if (unitChanged(PATCH_RETRIG_MODE, 1)) voice.retrigMode = roundToInt(p[PATCH_RETRIG_MODE]);

  if (unitChanged(PATCH_PAN, 1)) {
    // Square-root (constant power) pan: 64 gives 0.7071 on both sides.
    float q = p[PATCH_PAN] / 128.0f;
    voice.panGainL = std::sqrt(1.0f - q);
    voice.panGainR = std::sqrt(q);
  }

  if (unitChanged(PATCH_FILTER_BALANCE, 1)) {
    // Balance above 64 turns filter 1 down, below 64 filter 2; at 64 both have gain 1.
    float d = p[PATCH_FILTER_BALANCE] - 64.0f;
    if (roundToInt(d) >= 0) {
      voice.balanceGain1 = 1.0f - d / 64.0f;
      voice.balanceGain2 = 1.0f;
    } else {
      voice.balanceGain1 = 1.0f;
      voice.balanceGain2 = 1.0f + d / 64.0f;
    }
  }

  const int oscBase[3] = {PATCH_OSC1, PATCH_OSC2, PATCH_OSC3};
  for (int i = 0; i < 3; ++i) {
    if (!pitchChanged && !unitChanged(oscBase[i], OSC_PARAM_COUNT)) continue;
#if defined(EMBER_NO_LANES)
    oscSet(voice.osc[i], p + oscBase[i]);
#else
    const uint64_t own = pitchChanged ? kAllParamsChanged : changed >> oscBase[i];
    oscSetAgain(voice.osc[i], p + oscBase[i], static_cast<uint32_t>(own & ((1u << OSC_PARAM_COUNT) - 1)));
#endif
  }
  if (unitChanged(PATCH_ENV1, ENV_PARAM_COUNT)) envSet(voice.env[0], p + PATCH_ENV1);
  if (unitChanged(PATCH_ENV2, ENV_PARAM_COUNT)) envSet(voice.env[1], p + PATCH_ENV2);
  if (unitChanged(PATCH_VCF1, VCF_PARAM_COUNT)) vcfSet(voice.vcf[0], p + PATCH_VCF1);
  if (unitChanged(PATCH_VCF2, VCF_PARAM_COUNT)) vcfSet(voice.vcf[1], p + PATCH_VCF2);
  if (unitChanged(PATCH_LFO1, LFO_PARAM_COUNT)) lfoSet(voice.lfo[0], p + PATCH_LFO1);
  if (unitChanged(PATCH_LFO2, LFO_PARAM_COUNT)) lfoSet(voice.lfo[1], p + PATCH_LFO2);
  if (unitChanged(PATCH_DIST, DIST_PARAM_COUNT)) distSet(voice.dist, p + PATCH_DIST);
}

void voiceKeyOn(Voice& voice, int note, int velocity) {
  voice.note = note;
  float pitch = static_cast<float>(note) + voice.transpose;
  for (int i = 0; i < 3; ++i) voice.osc[i].note = pitch;
  voice.velocity = static_cast<float>(velocity);
  voice.gate = 1;
  voice.env[0].stage = EnvStage::Attack;  // the attack starts from the current level
  voice.env[1].stage = EnvStage::Attack;
  if (voice.retrigMode != 0) {
    for (int i = 0; i < 3; ++i) voice.osc[i].phase = 0;
  }
  if (voice.retrigMode == 2) {
    voice.env[0].level = 0.0f;
    voice.env[1].level = 0.0f;
    voice.amp = 0.0f;
    for (int i = 0; i < 3; ++i) oscInit(voice.osc[i], i);
    vcfInit(voice.vcf[0]);
    vcfInit(voice.vcf[1]);
    distInit(voice.dist);
  }
  for (int i = 0; i < 3; ++i) oscUpdatePitch(voice.osc[i]);
  lfoKeyOn(voice.lfo[0]);
  lfoKeyOn(voice.lfo[1]);
  dcInit(voice.dc);
  voice.setValid = 0;  // a new note: the next frame recomputes everything
}

void voiceKeyOff(Voice& voice) { voice.gate = 0; }

void voiceControlTick(Voice& voice) {
  envTick(voice.env[0], voice.gate);
  envTick(voice.env[1], voice.gate);
  lfoTick(voice.lfo[0]);
  lfoTick(voice.lfo[1]);
  // amp reaches the envelope's new output (0..128 scaled to 0..1) at the end of the frame.
  float target = voice.env[0].out / 128.0f;
  float delta = target - voice.amp;
  voice.ampStep = delta * engineConstants.frameSizeInv;
}

namespace {

void filterSingle(Voice& voice, float* buf, int n) { vcfRender(voice.vcf[0], buf, buf, n); }

void filterSerial(Voice& voice, float* buf, int n) {
  vcfRender(voice.vcf[0], buf, buf, n);
  vcfRender(voice.vcf[1], buf, buf, n);
}

void filterParallel(Voice& voice, float* buf, float* buf2, int n) {
  vcfRender(voice.vcf[1], buf, buf2, n);
  vcfRender(voice.vcf[0], buf, buf, n);
  const float g1 = voice.balanceGain1;
  const float g2 = voice.balanceGain2;
  for (int i = 0; i < n; ++i) buf[i] = balanceStep(buf[i], buf2[i], g1, g2);
}

}  // namespace

void voiceRender(SynthState& state, Voice& voice, int n) { voiceRenderInto(state, voice, n, state.channelBuf); }

void voiceRenderInto(SynthState& state, Voice& voice, int n, float* out) {
  float* buf = state.voiceBuf;
  std::memset(buf, 0, sizeof(float) * static_cast<size_t>(n));
  for (int i = 0; i < 3; ++i) oscRender(voice.osc[i], buf, n, state.linkBusA, state.linkBusB);

  // Only routings 0 and 2 are told apart; every other value runs the filters in series.
  switch (voice.filterRouting) {
    case 0:
      filterSingle(voice, buf, n);
      break;
    case 2:
      filterParallel(voice, buf, state.voiceBuf2, n);
      break;
    default:
      filterSerial(voice, buf, n);
      break;
  }
  distRenderMono(voice.dist, buf, buf, n);
  dcRenderMono(voice.dc, buf, buf, n);

  // Ramped amplitude and pan into the channel.
  float amp = voice.amp;
  const float step = voice.ampStep;
  const float gainL = voice.panGainL;
  const float gainR = voice.panGainR;
  for (int i = 0; i < n; ++i) {
    float l;
    float r;
    mixStep(buf[i], amp, step, gainL, gainR, l, r);
    out[2 * i] = out[2 * i] + l;
    out[2 * i + 1] = out[2 * i + 1] + r;
  }
  voice.amp = amp;
}

}  // namespace ember
