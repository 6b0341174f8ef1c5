// Formant speech synthesizer of the sixteenth channel: phoneme texts sequenced frame by frame
// into formant targets, and a parallel bank of seven resonators that turns the channel's own
// sound into speech.
#pragma once

#include <cstdint>

namespace ember {

constexpr int SPEECH_ELEMENT_COUNT = 69;
constexpr int SPEECH_FIELD_COUNT = 19;
constexpr int PHONEME_COUNT = 52;
constexpr uint32_t PAUSE_ELEMENT = 18;
constexpr uint32_t PAUSE_PHONEME = 51;
constexpr int SPEECH_TEXT_SLOTS = 64;  // texts the synthesizer can select
constexpr int SPEECH_SLOT_COUNT = 256;  // slots of the song index

// Formant targets of one sound. Frequencies and bandwidths in Hz, levels on a scale where
// 70 is gain 1 and every 6 more doubles it, durations in steps.
struct SpeechElement {
  float f1, b1, f2, b2, f3, b3, fn;
  float av, ah, af, ab;
  float a1, a2, a3, a4, an, a56;
  float dur, weight;
};

struct Phoneme {
  char name[4];  // up to 3 letters, zero-padded
  uint8_t elements[4];  // element indices; 0xFF ends the list
};

extern const Phoneme PhonemeTable[PHONEME_COUNT];

struct ResonatorCoefs {
  float ka;
  float kb;
  float kc;
};

struct Resonator {
  const ResonatorCoefs* coefs;
  float y1;
  float y2;
};

struct SpeechCoefs {
  ResonatorCoefs res[7];  // 0 nasal, 1..3 formants, 4..6 fixed high formants
  float voicing;
  float aspiration;
  float frication;
  float bypass;
};

struct SpeechSynth {
  SpeechCoefs current;  // settings in use
  SpeechCoefs target;  // settings to reach by the end of the next block
  Resonator resonators[7];  // resonator i refers to current.res[i]
  float prevSource;  // previous voiced source sample
  const char* texts[SPEECH_TEXT_SLOTS];
  float formantScale;
  uint32_t framesPerStep;
  uint32_t noiseSeed;
  float noiseState;
  uint32_t frameCountdown;
  uint32_t elementIndex;
  uint32_t stepsLeft;
  uint32_t phonemeIndex;
  uint32_t durationMultiplier;
  float stepIncrement;
  const char* textStart;
  const char* textCursor;
  uint32_t prevElement;
  uint32_t curElement;
  uint32_t waitForNote;
  uint32_t waitForRelease;
  float dcState1;
  float dcState2;
  Resonator outputResonator;
};

// The expanded element table (built by speechReset).
const SpeechElement* speechElements();

int phonemeMatch(const char* name, const char* text);

void speechInit(SpeechSynth& s, uint32_t sampleRate);
void speechReset(SpeechSynth& s);
// texts = slots 0..63 (null slots read as the empty text); textStart = textCursor = texts[0].
void speechInstall(SpeechSynth& s, const char* const* slots);
void speechClearVoice(SpeechSynth& s);
void speechNoteStart(SpeechSynth& s);
void speechNoteEnd(SpeechSynth& s);
void speechControl(SpeechSynth& s, int controller, int value);
void speechTick(SpeechSynth& s);
// Filters n interleaved stereo frames in place: the left samples are the source, the output
// replaces both sides.
void speechRender(SpeechSynth& s, float* buf, int n);
void speechBuildCoefs(SpeechSynth& s, uint32_t elementA, uint32_t elementB, float t, SpeechCoefs& dst);

void resonatorSet(ResonatorCoefs& c, float f, float bw, float gain);
float resonatorTick(Resonator& r, float x);
float levelToGain(float p, float q, float t);
float speechNoise(SpeechSynth& s);

}  // namespace ember
