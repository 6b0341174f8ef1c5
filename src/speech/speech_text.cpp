// Speech text side: the element and phoneme tables, the phoneme notation reader and the
// per-frame sequencing that walks a text and moves the formant targets between elements.
#include <cstring>

#include "dsp/mathutil.h"
#include "speech/speech.h"
#include "speech/speech_shared.h"

namespace ember {

namespace {

// Element table, stored compactly. Each field's values are multiples of its scale; the
// difference bytes are field-major (69 of f1, then 69 of b1, ... then 69 of weight) and one
// running sum, starting at 0, runs through all 1311 of them without a reset between fields.
// An element's value of a field is the running sum after its byte, times the field's scale.
// (The bytes were derived once from the expanded table: byte = value / scale - previous sum.)
// The tables keep their rows, one a field, as written.
// clang-format off
constexpr uint8_t kFieldScale[SPEECH_FIELD_COUNT] = {
    10, 10, 20, 10, 20, 10, 10,  // f1 b1 f2 b2 f3 b3 fn (Hz)
    1,  1,  1,  1,               // av ah af ab
    1,  1,  1,  1,  1,  1,       // a1 a2 a3 a4 an a56
    1,  1,                       // dur weight
};

constexpr int8_t kElementDiffs[SPEECH_FIELD_COUNT * SPEECH_ELEMENT_COUNT] = {
    // f1
      49,   30,  -15,    0,   15,  -30,  -30,    0,    0,    0,   21,  -21,    9,    0,   -9,    0,   45,  -39,
      24,    9,  -18,  -21,    0,    0,   30,   -9,   -9,   18,   30,  -60,    9,   -9,    0,    0,   27,    0,
       2,    0,    0,   13,  -12,    0,  -12,    0,   12,   30,  -42,  -18,    0,    0,   30,  -21,   21,    0,
      -9,    0,  -21,   21,  -21,    0,   51,  -45,    3,   -9,    0,    6,    3,    0,    0,
    // b1
     -22,    7,   -7,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      -2,    0,   12,  -10,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      14,  -14,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    // f2
      68,   15,   -9,   21,  -57,   -3,   -3,    0,    0,   51,   12,  -12,   -9,    0,    9,    0,   12,   15,
     -42,   -3,    0,    3,    0,    0,    0,   30,    6,  -36,  -30,   45,   12,  -27,    0,    0,    0,  -27,
       3,   39,  -48,    3,   30,  -33,    9,    0,   -9,   24,  -15,  -12,    0,    0,   36,   -3,  -12,    0,
      27,   24,  -21,    0,    0,    0,  -21,  -24,   27,  -33,   36,   51,  -39,   15,  -15,
    // b2
     -77,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       8,   13,  -15,   -6,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    // f3
     116,    0,    0,    0,    0,    0,    0,    0,    0,    9,   -6,    6,   -6,    0,    6,    0,   -9,   35,
     -35,    0,    3,    3,    0,    0,   -6,    3,   18,  -21,    0,    9,   -6,    3,    0,    0,   -6,    0,
     -15,   21,    9,  -15,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    3,  -48,    0,
      51,   -3,    6,    0,    0,    0,   -9,  -15,   18,  -27,   30,   18,  -21,    0,    0,
    // b3
    -113,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      -3,   14,  -16,    5,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   -8,
      15,   -7,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    // fn
      12,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       9,    9,   -9,   -9,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    // av
      35,    0,    0,    0,    0,    0,    0,    0,    0,  -62,    0,   62,  -26,   26,    0,    0,    0,    0,
     -62,   62,  -62,   62,    0,    0,  -62,   62,    0,    0,    0,    0,    0,  -62,    0,    0,   62,    0,
       0,    0,  -10,   10,    0,    0,    0,    0,    0,    0,    0,  -62,    0,    0,    0,   62,    0,  -12,
     -50,    0,    0,    0,    0,    0,   62,    0,    0,    0,  -62,   62,  -22,   22,    0,
    // ah
     -62,    0,    0,    0,    0,    0,    0,    0,    0,   60,    0,  -60,    0,    0,    0,    0,    0,    0,
       0,    0,   32,  -32,    0,    0,   60,  -60,    0,    0,    0,    0,    0,   60,    0,    0,  -60,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   60,    0,    0,  -60,    0,    0,    0,
      32,   28,    0,    0,    0,    0,  -60,    0,    0,    0,   60,  -60,   20,  -20,    0,
    // af
       0,    0,    0,    0,    0,    0,    0,    0,    0,   60,    0,  -60,   60,  -60,    0,    0,    0,    0,
       0,    0,   54,  -54,    0,    0,   60,  -60,    0,    0,    0,    0,    0,   60,    0,    0,  -60,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   60,    0,    0,  -60,    0,    0,    0,
      60,    0,    0,    0,    0,    0,  -60,    0,    0,    0,   60,  -60,   60,  -60,    0,
    // ab
     -19,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   70,  -70,    0,    0,    0,    0,
       0,    0,   70,  -70,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    // a1
      83,    0,    0,    0,    0,    0,  -26,    0,  -54,    0,    0,   61,   -2,    0,    9,    0,   12,    0,
     -80,   80,  -80,   65,    0,    0,    0,   15,    0,    0,    0,  -19,   -2,  -59,    0,    0,   66,    0,
     -10,    9,  -15,   30,    0,    0,    0,    0,    0,    0,    0,  -80,   54,    0,  -54,   59,   13,    0,
     -72,    0,    0,    0,    0,    0,   80,    0,  -21,   14,  -73,   80,  -21,    0,    0,
    // a2
      21,   -3,   -2,   -3,    7,   -4,  -75,   79,  -79,    0,   61,  -61,   61,    0,    7,  -10,   14,   -9,
     -63,   75,  -45,  -30,   75,  -10,    1,    0,   -1,   15,   -1,  -79,   56,  -56,   80,  -10,  -14,    0,
       4,    5,   -5,   17,    3,   -5,   -3,    0,    3,    2,   -5,  -72,   79,  -11,  -68,   70,   -5,    0,
      -7,    3,  -61,   56,  -56,    0,   73,   -5,    2,  -12,   12,   -7,   -9,    2,   -2,
    // a3
       9,    5,   -3,    3,   -9,   -7,  -52,   73,  -73,    0,   72,  -72,   56,    0,    9,  -11,   14,   -2,
     -66,   63,  -33,  -30,   70,  -11,   -3,    9,    1,   -3,   -4,  -59,   66,  -66,   80,  -10,  -14,    0,
       7,    2,    0,  -13,   11,  -11,    6,    0,   -6,   13,   -7,  -58,   73,  -10,  -63,   66,   -1,    0,
      -7,   14,  -72,   58,   10,  -10,    3,  -14,   19,  -15,   19,   -2,  -14,   12,  -12,
    // a4
       2,    5,   -2,    2,   -9,   -5,  -47,   68,  -68,    0,   61,  -61,   58,    0,   17,  -10,   -4,    0,
     -61,   56,  -56,    0,   54,  -10,    8,    7,    2,   -5,   -4,  -52,   56,  -56,   59,  -10,    2,    0,
     -51,   50,  -20,   15,   11,   -9,    5,    0,   -5,   11,   -6,  -52,   68,  -10,  -58,   63,  -63,    0,
      70,   -9,  -61,   52,   28,  -10,  -16,  -14,   23,  -63,   49,   12,    5,  -10,   10,
    // an
     -66,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      72,    0,    0,  -72,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   56,  -56,    0,
      66,  -10,   10,  -10,    0,  -10,  -46,    0,   56,  -56,   46,  -46,   66,  -20,    0,
    // a56
     -31,    0,    0,    0,    0,    0,    0,    0,    0,   46,  -10,    0,   10,  -20,  -10,  -16,    0,    0,
       0,    0,   46,  -46,    0,    0,   26,  -26,    0,    0,    0,   26,  -10,   10,    0,  -10,  -16,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      46,  -20,   10,  -10,  -26,    0,    0,    0,    0,    0,    0,    0,    0,   26,    0,
    // dur
     -21,    1,    1,    0,    9,   -5,    2,  -11,   -1,    4,    4,    0,   -4,    0,   -3,    0,    3,    3,
      -2,   11,   -4,    0,  -11,    1,    3,    1,    0,    0,    0,   -2,   -1,    5,   -7,    3,    4,    0,
       0,    0,    0,   -2,    0,    0,   -2,    2,    0,    0,    0,    2,   -7,    1,    4,   -6,   11,   -1,
       2,    0,   -6,    9,  -14,    1,    4,    3,   -5,    4,    4,   -5,   -3,    0,    0,
    // weight
      -2,    0,    0,    0,    0,    0,   24,    3,   -3,   -3,   -5,    8,   -6,    0,    9,   -3,  -24,    0,
      29,  -29,   16,    8,    3,   -3,  -17,   -7,    0,    0,    0,   24,   -6,    3,    6,   -6,  -12,    0,
       0,    0,    0,   -9,    0,    0,    0,    0,    0,    0,    0,   21,    6,   -6,    6,    1,  -20,    0,
       8,    0,    5,   -5,   11,   -6,  -21,    0,   18,  -10,    8,   -8,   10,    0,    0,
};
// clang-format on

static_assert(sizeof(SpeechElement) == SPEECH_FIELD_COUNT * sizeof(float));

SpeechElement gElements[SPEECH_ELEMENT_COUNT];  // expanded at every speechReset

// Rebuilds the expanded table from the difference bytes. An element is written only where it
// differs: another engine may be speaking on another thread, reading the table.
void expandElements() {
  SpeechElement expanded[SPEECH_ELEMENT_COUNT];
  int sum = 0;
  for (int f = 0; f < SPEECH_FIELD_COUNT; ++f) {
    const float scale = static_cast<float>(kFieldScale[f]);
    for (int e = 0; e < SPEECH_ELEMENT_COUNT; ++e) {
      sum += kElementDiffs[f * SPEECH_ELEMENT_COUNT + e];
      const float value = static_cast<float>(sum) * scale;  // exact: |value| < 2^24
      std::memcpy(reinterpret_cast<char*>(&expanded[e]) + static_cast<size_t>(f) * sizeof(float), &value,
                  sizeof(float));
    }
  }
  for (int e = 0; e < SPEECH_ELEMENT_COUNT; ++e) storeIfChanged(gElements[e], expanded[e]);
}

// Read for a text slot the song left empty (null).
constexpr char kEmptyText[1] = {0};

constexpr uint8_t NO_ELEMENT = 0xFF;

// Elements of entry p at position i, or NO_ELEMENT past the end of its list.
uint8_t phonemeElement(uint32_t p, uint32_t i) { return i < 4 ? PhonemeTable[p].elements[i] : NO_ELEMENT; }

// Reads one token at s.textCursor: an optional decimal multiplier (absent or 0 means 1) and
// a phoneme name. Entries 0..50 are tried in table order and the first whole match wins, so
// "th" is found before "t" and "h". A character that starts no name becomes the pause and is
// consumed, except the terminating zero after a trailing run of digits: that token ends as a
// pause and the cursor stays on the zero, so the next read restarts the text.
void readToken(SpeechSynth& s) {
  const char* p = s.textCursor;
  uint32_t multiplier = 0;
  while (*p >= '0' && *p <= '9') {
    multiplier = multiplier * 10u + static_cast<uint32_t>(*p - '0');  // wraps on absurd runs
    ++p;
  }
  s.durationMultiplier = multiplier == 0 ? 1u : multiplier;
  s.phonemeIndex = PAUSE_PHONEME;
  for (uint32_t i = 0; i < PAUSE_PHONEME; ++i) {
    const int length = phonemeMatch(PhonemeTable[i].name, p);
    if (length > 0) {
      s.phonemeIndex = i;
      p += length;
      break;
    }
  }
  if (s.phonemeIndex == PAUSE_PHONEME && *p != 0) ++p;
  s.elementIndex = 0;
  s.textCursor = p;
}

// Makes the phoneme's element at elementIndex the current one and times it.
void startElement(SpeechSynth& s) {
  s.prevElement = s.curElement;
  s.curElement = PhonemeTable[s.phonemeIndex].elements[s.elementIndex];
  const float dur = gElements[s.curElement].dur;
  float scaled = static_cast<float>(s.durationMultiplier) * dur;
  int32_t steps = roundToInt(scaled);  // 0x80000000 for absurd multipliers: then 1 step
  if (steps < 1) steps = 1;
  // The product in float: exact for every real duration, and it cannot wrap to 0.
  float frames = static_cast<float>(steps) * static_cast<float>(s.framesPerStep);
  s.stepIncrement = 1.0f / frames;
  s.stepsLeft = static_cast<uint32_t>(steps) - 1u;
}

// Sets the target: the glide from prevElement to curElement at the running frame's position.
void updateTarget(SpeechSynth& s) {
  s.frameCountdown -= 1u;
  const uint64_t pos = static_cast<uint64_t>(s.stepsLeft) * s.framesPerStep + s.frameCountdown;
  const float t0 = static_cast<float>(pos) * s.stepIncrement;  // just under 1 down to 0
  const float wPrev = gElements[s.prevElement].weight;
  const float wCur = gElements[s.curElement].weight;
  float diff = wPrev - wCur;
  if (diff < 0.0f) diff = -diff;
  if (diff > 8.0f) {
    // Weights too far apart: switch without a glide.
    speechBuildCoefs(s, s.curElement, s.curElement, 0.0f, s.target);
    return;
  }
  float t = 0.0f;
  if (t0 != 0.0f) {
    const float exponent = wPrev / wCur;  // above 1 leaves the previous element quickly
    t = powXY(t0, exponent);
  }
  speechBuildCoefs(s, s.curElement, s.prevElement, t, s.target);
}

}  // namespace

const Phoneme PhonemeTable[PHONEME_COUNT] = {
    {"sil", {50, 0xFF, 0xFF, 0xFF}},  // 0
    {"ng", {38, 0xFF, 0xFF, 0xFF}},  // 1
    {"th", {57, 0xFF, 0xFF, 0xFF}},  // 2
    {"sh", {55, 0xFF, 0xFF, 0xFF}},  // 3
    {"dh", {12, 51, 13, 0xFF}},  // 4
    {"zh", {67, 51, 67, 0xFF}},  // 5
    {"ch", {9, 10, 0xFF, 0xFF}},  // 6
    {"ih", {25, 0xFF, 0xFF, 0xFF}},  // 7
    {"eh", {16, 0xFF, 0xFF, 0xFF}},  // 8
    {"ae", {1, 0xFF, 0xFF, 0xFF}},  // 9
    {"ah", {60, 0xFF, 0xFF, 0xFF}},  // 10
    {"oh", {39, 0xFF, 0xFF, 0xFF}},  // 11
    {"uh", {42, 0xFF, 0xFF, 0xFF}},  // 12
    {"ax", {0, 0xFF, 0xFF, 0xFF}},  // 13
    {"iy", {17, 0xFF, 0xFF, 0xFF}},  // 14
    {"er", {19, 0xFF, 0xFF, 0xFF}},  // 15
    {"aa", {4, 0xFF, 0xFF, 0xFF}},  // 16
    {"ao", {5, 0xFF, 0xFF, 0xFF}},  // 17
    {"uw", {61, 0xFF, 0xFF, 0xFF}},  // 18
    {"ey", {2, 25, 0xFF, 0xFF}},  // 19
    {"ay", {28, 25, 0xFF, 0xFF}},  // 20
    {"oy", {41, 25, 0xFF, 0xFF}},  // 21
    {"aw", {45, 46, 0xFF, 0xFF}},  // 22
    {"ow", {40, 46, 0xFF, 0xFF}},  // 23
    {"ia", {26, 27, 0xFF, 0xFF}},  // 24
    {"ea", {3, 27, 0xFF, 0xFF}},  // 25
    {"ua", {43, 27, 0xFF, 0xFF}},  // 26
    {"ll", {35, 0xFF, 0xFF, 0xFF}},  // 27
    {"wh", {63, 0xFF, 0xFF, 0xFF}},  // 28
    {"ix", {0, 0xFF, 0xFF, 0xFF}},  // 29
    {"el", {34, 0xFF, 0xFF, 0xFF}},  // 30
    {"rx", {53, 0xFF, 0xFF, 0xFF}},  // 31
    {"h", {24, 0xFF, 0xFF, 0xFF}},  // 32
    {"p", {47, 48, 49, 0xFF}},  // 33
    {"t", {56, 58, 59, 0xFF}},  // 34
    {"k", {31, 32, 33, 0xFF}},  // 35
    {"b", {6, 7, 8, 0xFF}},  // 36
    {"d", {11, 14, 15, 0xFF}},  // 37
    {"g", {21, 22, 23, 0xFF}},  // 38
    {"m", {36, 0xFF, 0xFF, 0xFF}},  // 39
    {"n", {37, 0xFF, 0xFF, 0xFF}},  // 40
    {"f", {20, 0xFF, 0xFF, 0xFF}},  // 41
    {"s", {54, 0xFF, 0xFF, 0xFF}},  // 42
    {"v", {62, 51, 62, 0xFF}},  // 43
    {"z", {66, 51, 68, 0xFF}},  // 44
    {"l", {34, 0xFF, 0xFF, 0xFF}},  // 45
    {"r", {52, 0xFF, 0xFF, 0xFF}},  // 46
    {"w", {63, 0xFF, 0xFF, 0xFF}},  // 47
    {"q", {51, 0xFF, 0xFF, 0xFF}},  // 48
    {"y", {65, 0xFF, 0xFF, 0xFF}},  // 49
    {"j", {29, 30, 51, 30}},  // 50
    {" ", {18, 0xFF, 0xFF, 0xFF}},  // 51: the pause, never matched by name
};

const SpeechElement* speechElements() { return gElements; }

int phonemeMatch(const char* name, const char* text) {
  int i = 0;
  while (name[i] != 0) {
    if (text[i] == 0) return 0;
    // Bit 5 set on both sides: letters match in either case.
    if ((name[i] | 0x20) != (text[i] | 0x20)) return 0;
    ++i;
  }
  return i;
}

void speechClearVoice(SpeechSynth& s) {
  for (int i = 0; i < 7; ++i) s.resonators[i].coefs = &s.current.res[i];
  s.outputResonator.coefs = speechOutputCoefs();
  speechBuildCoefs(s, PAUSE_ELEMENT, PAUSE_ELEMENT, 0.0f, s.current);
  speechBuildCoefs(s, PAUSE_ELEMENT, PAUSE_ELEMENT, 0.0f, s.target);
  s.prevElement = PAUSE_ELEMENT;
  s.curElement = PAUSE_ELEMENT;
  s.elementIndex = 4;  // finished: the next step reads the text
}

void speechReset(SpeechSynth& s) {
  expandElements();
  // Built with the formantScale left from before (0 in a freshly zeroed state): the pause
  // gains are near zero whatever the frequencies.
  speechClearVoice(s);
  s.formantScale = 1.0f;
  s.framesPerStep = 3;
  s.textStart = s.texts[0] != nullptr ? s.texts[0] : kEmptyText;
  s.textCursor = s.textStart;
  speechResetGenerator(s);
}

void speechInstall(SpeechSynth& s, const char* const* slots) {
  for (int i = 0; i < SPEECH_TEXT_SLOTS; ++i) s.texts[i] = slots != nullptr ? slots[i] : nullptr;
  // A null first slot leaves the cursor null: the sequencing stays idle until controller 4
  // selects a text. Selected null slots read as the empty text.
  s.textStart = s.texts[0];
  s.textCursor = s.texts[0];
}

void speechNoteStart(SpeechSynth& s) { s.waitForNote = 0; }

void speechNoteEnd(SpeechSynth& s) { s.waitForRelease = 0; }

void speechControl(SpeechSynth& s, int controller, int value) {
  // value is a controller byte, 0..127.
  if (controller == 4) {
    if (value < 63) {
      // Silence now, switch texts at the next element boundary; pending waits stay pending.
      speechClearVoice(s);
      s.textStart = s.texts[value] != nullptr ? s.texts[value] : kEmptyText;
      s.textCursor = s.textStart;
    } else {
      // Frames per step, 0..64. The running element keeps its stepIncrement.
      s.framesPerStep = static_cast<uint32_t>(value - 63);
    }
  } else if (controller == 5) {
    // 2^((value - 64) / 128): 0.707 at 0, 1.0 at 64, 1.4066 at 127. Used from the next target.
    float e = static_cast<float>(value - 64);
    e = e / 128.0f;
    s.formantScale = pow2(e);
  }
}

void speechTick(SpeechSynth& s) {
  // Speed 0 (controller 4 value 63) holds the speech where it is, like a wait: an element
  // timed at 0 frames per step would glide with an infinite increment, and the step countdown
  // would wrap. The sequencing resumes from the same place once a speed above 0 is set.
  if (s.waitForRelease != 0 || s.waitForNote != 0 || s.textCursor == nullptr || s.framesPerStep == 0) {
    return;
  }
  if (s.frameCountdown == 0) {
    s.frameCountdown = s.framesPerStep;
    if (s.stepsLeft > 0) {
      s.stepsLeft -= 1u;
    } else {
      s.elementIndex += 1u;
      if (phonemeElement(s.phonemeIndex, s.elementIndex) == NO_ELEMENT) {
        const char ch = *s.textCursor;
        if (ch == '!' || ch == '_') {
          if (ch == '!') {
            s.waitForNote = 1;
          } else {
            s.waitForRelease = 1;
          }
          s.textCursor += 1;
          s.stepsLeft = 0;
          s.frameCountdown = 0;
          return;  // the last element's own values hold
        }
        if (ch == 0) {
          // End of text: start over. The first element then skips framesPerStep - 1 frames.
          s.textCursor = s.textStart;
          s.durationMultiplier = 1;
          s.frameCountdown = 1;
          s.phonemeIndex = PAUSE_PHONEME;
          s.elementIndex = 0;
        }
        const char now = *s.textCursor;
        // An empty text, or one that starts with a wait, plays the pause once before the wait.
        if (!(now == 0 || now == '!' || now == '_')) readToken(s);
      }
      startElement(s);
    }
  }
  updateTarget(s);
}

}  // namespace ember
