// Text side of the speech synthesizer: the element table, the phoneme notation and the
// frame-by-frame sequencing of elements and targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/mathutil.h"
#include "speech/speech.h"

namespace ember {
namespace {

// Expected expanded table: f1 b1 f2 b2 f3 b3 fn av ah af ab a1 a2 a3 a4 an a56 dur weight.
const int kExpectedElements[SPEECH_ELEMENT_COUNT][SPEECH_FIELD_COUNT] = {
    {490, 60, 1480, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 64, 47, 40, -16, -1, 4, 2},  // 0
    {790, 130, 1780, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 61, 52, 45, -16, -1, 5, 2},  // 1
    {640, 60, 1600, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 59, 49, 43, -16, -1, 6, 2},  // 2
    {640, 60, 2020, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 56, 52, 45, -16, -1, 6, 2},  // 3
    {790, 60, 880, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 63, 43, 36, -16, -1, 15, 2},  // 4
    {490, 60, 820, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 59, 36, 31, -16, -1, 10, 2},  // 5
    {190, 60, 760, 90, 2500, 150, 270, 62, 0, 0, -19, 38, -16, -16, -16, -16, -1, 12, 26},  // 6
    {190, 60, 760, 90, 2500, 150, 270, 62, 0, 0, -19, 38, 63, 57, 52, -16, -1, 1, 29},  // 7
    {190, 60, 760, 90, 2500, 150, 270, 62, 0, 0, -19, -16, -16, -16, -16, -16, -1, 0, 26},  // 8
    {190, 60, 1780, 90, 2680, 150, 270, 0, 60, 60, -19, -16, -16, -16, -16, -16, 45, 4, 23},  // 9
    {400, 60, 2020, 90, 2560, 150, 270, 0, 60, 60, -19, -16, 45, 56, 45, -16, 35, 8, 18},  // 10
    {190, 60, 1780, 90, 2680, 150, 270, 62, 0, 0, -19, 45, -16, -16, -16, -16, 35, 8, 26},  // 11
    {280, 60, 1600, 90, 2560, 150, 270, 36, 0, 60, 51, 43, 45, 40, 42, -16, 45, 4, 20},  // 12
    {280, 60, 1600, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 45, 40, 42, -16, 25, 4, 20},  // 13
    {190, 60, 1780, 90, 2680, 150, 270, 62, 0, 0, -19, 52, 52, 49, 59, -16, 15, 1, 29},  // 14
    {190, 60, 1780, 90, 2680, 150, 270, 62, 0, 0, -19, 52, 42, 38, 49, -16, -1, 1, 26},  // 15
    {640, 60, 2020, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 56, 52, 45, -16, -1, 4, 2},  // 16
    {250, 60, 2320, 90, 3200, 150, 270, 62, 0, 0, -19, 64, 47, 50, 45, -16, -1, 7, 2},  // 17
    {490, 60, 1480, 90, 2500, 150, 270, 0, 0, 0, -19, -16, -16, -16, -16, -16, -1, 5, 31},  // 18
    {580, 60, 1420, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 59, 47, 40, -16, -1, 16, 2},  // 19
    {400, 60, 1420, 90, 2560, 150, 270, 0, 32, 54, 51, -16, 14, 14, -16, -16, 45, 12, 18},  // 20
    {190, 60, 1480, 90, 2620, 150, 270, 62, 0, 0, -19, 49, -16, -16, -16, -16, -1, 12, 26},  // 21
    {190, 60, 1480, 90, 2620, 150, 270, 62, 0, 0, -19, 49, 59, 54, 38, -16, -1, 1, 29},  // 22
    {190, 60, 1480, 90, 2620, 150, 270, 62, 0, 0, -19, 49, 49, 43, 28, -16, -1, 2, 26},  // 23
    {490, 60, 1480, 90, 2500, 150, 270, 0, 60, 60, -19, 49, 50, 40, 36, -16, 25, 5, 9},  // 24
    {400, 60, 2080, 90, 2560, 150, 270, 62, 0, 0, -19, 64, 50, 49, 43, -16, -1, 6, 2},  // 25
    {310, 60, 2200, 90, 2920, 150, 270, 62, 0, 0, -19, 64, 49, 50, 45, -16, -1, 6, 2},  // 26
    {490, 60, 1480, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 64, 47, 40, -16, -1, 6, 2},  // 27
    {790, 60, 880, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 63, 43, 36, -16, -1, 6, 2},  // 28
    {190, 60, 1780, 90, 2680, 150, 270, 62, 0, 0, -19, 45, -16, -16, -16, -16, 25, 4, 26},  // 29
    {280, 60, 2020, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 40, 50, 40, -16, 15, 3, 20},  // 30
    {190, 60, 1480, 90, 2620, 150, 270, 0, 60, 60, -19, -16, -16, -16, -16, -16, 25, 8, 23},  // 31
    {190, 60, 1480, 90, 2620, 150, 270, 0, 60, 60, -19, -16, 64, 64, 43, -16, 25, 1, 29},  // 32
    {190, 60, 1480, 90, 2620, 150, 270, 0, 60, 60, -19, -16, 54, 54, 33, -16, 15, 4, 23},  // 33
    {460, 60, 1480, 90, 2500, 150, 270, 62, 0, 0, -19, 50, 40, 40, 35, -16, -1, 8, 11},  // 34
    {460, 60, 940, 90, 2500, 150, 270, 62, 0, 0, -19, 50, 40, 40, 35, -16, -1, 8, 11},  // 35
    {480, 40, 1000, 170, 2200, 120, 360, 62, 0, 0, -19, 40, 44, 47, -16, 56, -1, 8, 11},  // 36
    {480, 40, 1780, 300, 2620, 260, 450, 62, 0, 0, -19, 49, 49, 49, 34, 56, -1, 8, 11},  // 37
    {480, 160, 820, 150, 2800, 100, 360, 52, 0, 0, -19, 34, 44, 49, 14, 56, -1, 8, 11},  // 38
    {610, 60, 880, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 61, 36, 29, -16, -1, 6, 2},  // 39
    {490, 60, 1480, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 64, 47, 40, -16, -1, 6, 2},  // 40
    {490, 60, 820, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 59, 36, 31, -16, -1, 6, 2},  // 41
    {370, 60, 1000, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 56, 42, 36, -16, -1, 4, 2},  // 42
    {370, 60, 1000, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 56, 42, 36, -16, -1, 6, 2},  // 43
    {490, 60, 820, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 59, 36, 31, -16, -1, 6, 2},  // 44
    {790, 60, 1300, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 61, 49, 42, -16, -1, 6, 2},  // 45
    {370, 60, 1000, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 56, 42, 36, -16, -1, 6, 2},  // 46
    {190, 60, 760, 90, 2500, 150, 270, 0, 60, 60, -19, -16, -16, -16, -16, -16, -1, 8, 23},  // 47
    {190, 60, 760, 90, 2500, 150, 270, 0, 60, 60, -19, 38, 63, 57, 52, -16, -1, 1, 29},  // 48
    {190, 60, 760, 90, 2500, 150, 270, 0, 60, 60, -19, 38, 52, 47, 42, -16, -1, 2, 23},  // 49
    {490, 60, 1480, 90, 2500, 150, 270, 0, 0, 0, -19, -16, -16, -16, -16, -16, -1, 6, 29},  // 50
    {280, 60, 1420, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 54, 50, 47, 40, -1, 0, 30},  // 51
    {490, 60, 1180, 90, 1600, 150, 270, 62, 0, 0, -19, 56, 49, 49, -16, -16, -1, 11, 10},  // 52
    {490, 60, 1180, 90, 1600, 70, 270, 50, 0, 0, -19, 56, 49, 49, -16, -16, -1, 10, 10},  // 53
    {400, 200, 1720, 90, 2620, 220, 270, 0, 32, 60, -19, -16, 42, 42, 54, 50, 45, 12, 18},  // 54
    {400, 60, 2200, 90, 2560, 150, 270, 0, 60, 60, -19, -16, 45, 56, 45, 40, 25, 12, 18},  // 55
    {190, 60, 1780, 90, 2680, 150, 270, 0, 60, 60, -19, -16, -16, -16, -16, 50, 35, 6, 23},  // 56
    {400, 60, 1780, 90, 2680, 150, 270, 0, 60, 60, -19, -16, 40, 42, 36, 40, 25, 15, 18},  // 57
    {190, 60, 1780, 90, 2680, 150, 270, 0, 60, 60, -19, -16, -16, 52, 64, 40, -1, 1, 29},  // 58
    {190, 60, 1780, 90, 2680, 150, 270, 0, 60, 60, -19, -16, -16, 42, 54, 30, -1, 2, 23},  // 59
    {700, 60, 1360, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 57, 45, 38, -16, -1, 6, 2},  // 60
    {250, 60, 880, 90, 2200, 150, 270, 62, 0, 0, -19, 64, 52, 31, 24, -16, -1, 9, 2},  // 61
    {280, 60, 1420, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 54, 50, 47, 40, -1, 4, 20},  // 62
    {190, 60, 760, 90, 2020, 150, 270, 62, 0, 0, -19, 57, 42, 35, -16, -16, -1, 8, 10},  // 63
    {190, 60, 1480, 90, 2620, 150, 270, 0, 60, 60, -19, -16, 54, 54, 33, 30, -1, 12, 18},  // 64
    {250, 60, 2500, 90, 2980, 150, 270, 62, 0, 0, -19, 64, 47, 52, 45, -16, -1, 7, 10},  // 65
    {280, 60, 1720, 90, 2560, 150, 270, 40, 20, 60, -19, 43, 38, 38, 50, 50, -1, 4, 20},  // 66
    {280, 60, 2020, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 40, 50, 40, 30, 25, 4, 20},  // 67
    {280, 60, 1720, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 38, 38, 50, 30, 25, 4, 20},  // 68
};

std::vector<float> fieldsOf(const SpeechElement& e) {
  std::vector<float> v(SPEECH_FIELD_COUNT);
  std::memcpy(v.data(), &e, sizeof(SpeechElement));
  return v;
}

bool sameCoefs(const SpeechCoefs& a, const SpeechCoefs& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A synthesizer as the engine leaves it after its initialisation and the song's install.
struct SpeechFixture : ::testing::Test {
  std::unique_ptr<SpeechSynth> s = std::make_unique<SpeechSynth>();  // zeroed, like synthInit
  const char* slots[SPEECH_SLOT_COUNT] = {};

  void SetUp() override {
    s = std::make_unique<SpeechSynth>();
    std::fill(std::begin(slots), std::end(slots), nullptr);
    setSampleRate(44100);
    speechInit(*s, 44100);
    speechReset(*s);
  }
  void install(std::initializer_list<const char*> texts) {
    int i = 0;
    for (const char* t : texts) slots[i++] = t;
    speechInstall(*s, slots);
  }

  struct Start {
    int frame;
    uint32_t element;
    bool operator==(const Start&) const = default;
  };
  // Ticks `frames` times and lists the elements started, counting the first tick as frame 0.
  // Stops after the tick that reads a wait when stopAtWait is set (its frame in waitFrame).
  std::vector<Start> run(int frames, int* waitFrame = nullptr, bool stopAtWait = true) {
    std::vector<Start> starts;
    for (int f = 0; f < frames; ++f) {
      const bool due = s->frameCountdown == 0 && s->stepsLeft == 0 && s->waitForNote == 0 && s->waitForRelease == 0 &&
                       s->textCursor != nullptr && s->framesPerStep != 0;
      speechTick(*s);
      if (s->waitForNote != 0 || s->waitForRelease != 0) {
        if (waitFrame) *waitFrame = f;
        if (stopAtWait) break;
        continue;
      }
      if (due) starts.push_back({f, s->curElement});
    }
    return starts;
  }
  std::vector<uint32_t> elements(int frames) {
    std::vector<uint32_t> e;
    for (const Start& st : run(frames)) e.push_back(st.element);
    return e;
  }
  SpeechCoefs pure(uint32_t element) {
    SpeechCoefs c;
    speechBuildCoefs(*s, element, element, 0.0f, c);
    return c;
  }
};

TEST_F(SpeechFixture, ExpandedElementTableMatchesEveryFieldOfEveryElement) {
  for (int pass = 0; pass < 2; ++pass) {  // expanded again, identically, at every reset
    const SpeechElement* table = speechElements();
    for (int e = 0; e < SPEECH_ELEMENT_COUNT; ++e) {
      const std::vector<float> got = fieldsOf(table[e]);
      for (int f = 0; f < SPEECH_FIELD_COUNT; ++f) {
        EXPECT_EQ(got[f], static_cast<float>(kExpectedElements[e][f])) << "element " << e << " field " << f;
      }
    }
    speechReset(*s);
  }
}

TEST(PhonemeMatch, WholeNameInEitherCase) {
  struct Case {
    const char* name;
    const char* text;
    int expected;
  } cases[] = {
      {"th", "th", 2}, {"th", "TH", 2}, {"th", "Th", 2}, {"th", "tHe", 2}, {"sil", "sil", 3}, {"th", "t", 0},
      {"th", "ta", 0}, {"ng", "n", 0},  {"t", "x", 0},   {"h", "", 0},     {" ", " ", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(phonemeMatch(c.name, c.text), c.expected) << c.name << " / " << c.text;
}

TEST(PhonemeTableLayout, NamesAndPauseEntry) {
  EXPECT_STREQ(PhonemeTable[0].name, "sil");
  EXPECT_STREQ(PhonemeTable[PAUSE_PHONEME].name, " ");
  EXPECT_EQ(PhonemeTable[PAUSE_PHONEME].elements[0], PAUSE_ELEMENT);
  EXPECT_EQ(PhonemeTable[PAUSE_PHONEME].elements[1], 0xFF);
  // Every listed element is a real one; "th" stands before "t" and "h", "ng" before "n".
  for (const Phoneme& p : PhonemeTable) {
    EXPECT_LT(p.elements[0], SPEECH_ELEMENT_COUNT) << p.name;
    for (int i = 1; i < 4; ++i) {
      EXPECT_TRUE(p.elements[i] == 0xFF || p.elements[i] < SPEECH_ELEMENT_COUNT) << p.name;
    }
  }
  auto indexOf = [](const char* n) {
    for (int i = 0; i < PHONEME_COUNT; ++i) {
      if (std::strcmp(PhonemeTable[i].name, n) == 0) return i;
    }
    return -1;
  };
  EXPECT_LT(indexOf("th"), indexOf("t"));
  EXPECT_LT(indexOf("th"), indexOf("h"));
  EXPECT_LT(indexOf("ng"), indexOf("n"));
}

TEST_F(SpeechFixture, ReadyToRockTimingAndWait) {
  install({"ready to rock!"});
  int waitFrame = -1;
  const std::vector<Start> starts = run(400, &waitFrame);
  const std::vector<Start> expected = {
      {0, 52},   {33, 3},   {51, 27},  {69, 11},  {93, 14},  {96, 15},  {99, 65},  {120, 18}, {135, 56}, {153, 58},
      {156, 59}, {162, 18}, {177, 18}, {192, 52}, {225, 18}, {240, 18}, {255, 31}, {279, 32}, {282, 33},
  };
  EXPECT_EQ(starts, expected);
  EXPECT_EQ(waitFrame, 294);
  EXPECT_EQ(waitFrame * engineConstants.frameSize, 37632);

  // The target holds the last element's own values until a note-on.
  EXPECT_TRUE(sameCoefs(s->target, pure(33)));
  const SpeechCoefs held = s->target;
  for (int i = 0; i < 50; ++i) speechTick(*s);
  EXPECT_TRUE(sameCoefs(s->target, held));
  speechNoteEnd(*s);  // not the pending wait: no effect
  speechTick(*s);
  EXPECT_TRUE(sameCoefs(s->target, held));

  // The note-on restarts the text; its first element skips framesPerStep - 1 frames.
  speechNoteStart(*s);
  const std::vector<Start> again = run(40);
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[0], (Start{0, 52}));
  EXPECT_EQ(again[1], (Start{31, 3}));
}

TEST_F(SpeechFixture, DurationMultiplier) {
  struct Case {
    const char* text;
    uint32_t phoneme;
    uint32_t multiplier;
    uint32_t stepsLeft;  // after the first tick: steps - 1
    bool endsAtZero;  // cursor on the terminating zero after the token
  } cases[] = {
      {"3th", 2, 3, 44, true},  // dur 15 x 3
      {"0th", 2, 1, 14, true},
      {"th", 2, 1, 14, true},
      {"12aa", 16, 12, 179, true},
      {"3!", PAUSE_PHONEME, 3, 14, true},  // "!" consumed as the unmatched character: no wait
      {"2x_", PAUSE_PHONEME, 2, 9, false},
  };
  for (const Case& c : cases) {
    SetUp();
    install({c.text});
    speechTick(*s);
    EXPECT_EQ(s->phonemeIndex, c.phoneme) << c.text;
    EXPECT_EQ(s->durationMultiplier, c.multiplier) << c.text;
    EXPECT_EQ(s->stepsLeft, c.stepsLeft) << c.text;
    EXPECT_EQ(s->waitForNote, 0u) << c.text;
    EXPECT_EQ(*s->textCursor == 0, c.endsAtZero) << c.text;
  }
}

TEST_F(SpeechFixture, ElementListsOfPhonemes) {
  struct Case {
    const char* text;
    std::vector<uint32_t> elements;
  } cases[] = {
      {"j", {29, 30, 51, 30}},
      {"sil", {50}},
      {"SH", {55}},
      {"ng", {38}},
      {"ca", {18, 18}},  // no name starts with "ca" or "a" alone: two pauses
      {"dhz", {12, 51, 13, 66, 51, 68}},
  };
  for (const Case& c : cases) {
    SetUp();
    install({c.text});
    std::vector<uint32_t> got = elements(400);
    got.resize(c.elements.size());
    EXPECT_EQ(got, c.elements) << c.text;
  }
}

TEST_F(SpeechFixture, TrailingDigitsNeverReadPastTheEnd) {
  // The buffer ends right after the zero: ASan flags any read beyond it.
  for (const char* text : {"m12", "7", "th99999999999"}) {
    SetUp();
    const size_t len = std::strlen(text);
    auto buf = std::make_unique<char[]>(len + 1);
    std::memcpy(buf.get(), text, len + 1);
    slots[0] = buf.get();
    speechInstall(*s, slots);
    for (int f = 0; f < 3000; ++f) {
      speechTick(*s);
      ASSERT_GE(s->textCursor, buf.get()) << text;
      ASSERT_LE(s->textCursor, buf.get() + len) << text;
    }
  }
  // "m12" is m, then a pause of multiplier 12 ended at the zero, then m again.
  SetUp();
  install({"m12"});
  const std::vector<Start> starts = run(300);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0], (Start{0, 36}));
  EXPECT_EQ(starts[1], (Start{24, 18}));
  EXPECT_EQ(starts[2], (Start{24 + 180, 36}));  // 12 x 5 steps x 3 frames
}

TEST_F(SpeechFixture, EmptyTextAndWaitOnlyTextPlayPauses) {
  install({""});
  std::vector<Start> starts = run(60);
  ASSERT_GE(starts.size(), 3u);
  for (const Start& st : starts) EXPECT_EQ(st.element, PAUSE_ELEMENT);
  EXPECT_EQ(starts[1].frame - starts[0].frame, 13);  // 15 frames, restarted with countdown 1
  EXPECT_TRUE(sameCoefs(s->target, pure(PAUSE_ELEMENT)));

  // "!_": the waits follow each other; one pause is played where the text starts over.
  SetUp();
  install({"!_"});
  int waitFrame = -1;
  EXPECT_TRUE(run(10, &waitFrame).empty());
  EXPECT_EQ(waitFrame, 0);
  EXPECT_EQ(s->waitForNote, 1u);
  speechNoteStart(*s);
  EXPECT_TRUE(run(10, &waitFrame).empty());
  EXPECT_EQ(waitFrame, 0);
  EXPECT_EQ(s->waitForRelease, 1u);
  speechNoteEnd(*s);
  waitFrame = -1;
  starts = run(100, &waitFrame);
  EXPECT_EQ(starts, (std::vector<Start>{{0, PAUSE_ELEMENT}}));
  EXPECT_EQ(waitFrame, 13);
  EXPECT_EQ(s->waitForNote, 1u);
}

TEST_F(SpeechFixture, NullSlots) {
  // No text in slot 0: the sequencing stays idle.
  install({});
  EXPECT_EQ(s->textCursor, nullptr);
  const SpeechCoefs resetTarget = s->target;
  for (int i = 0; i < 10; ++i) speechTick(*s);
  EXPECT_TRUE(sameCoefs(s->target, resetTarget));
  EXPECT_EQ(s->elementIndex, 4u);
  // Selecting a null slot, or a reset over one, reads the empty text.
  speechControl(*s, 4, 5);
  ASSERT_NE(s->textCursor, nullptr);
  EXPECT_EQ(*s->textCursor, 0);
  EXPECT_EQ(elements(40), std::vector<uint32_t>(4, PAUSE_ELEMENT));  // frames 0, 13, 26, 39
  speechReset(*s);
  ASSERT_NE(s->textCursor, nullptr);
  EXPECT_EQ(*s->textCursor, 0);
}

TEST_F(SpeechFixture, TextSelectionClearsVoiceKeepsPendingWait) {
  install({"aa!", "sil"});
  for (int i = 0; i < 10; ++i) speechTick(*s);
  ASSERT_FALSE(sameCoefs(s->current, pure(PAUSE_ELEMENT)) && sameCoefs(s->target, pure(PAUSE_ELEMENT)));
  s->current = s->target;
  speechControl(*s, 4, 1);
  EXPECT_TRUE(sameCoefs(s->current, pure(PAUSE_ELEMENT)));
  EXPECT_TRUE(sameCoefs(s->target, pure(PAUSE_ELEMENT)));
  EXPECT_EQ(s->curElement, PAUSE_ELEMENT);
  // The running element's steps finish first (on silence), then "sil" is read.
  const uint32_t framesLeft = s->stepsLeft * s->framesPerStep + s->frameCountdown;
  const std::vector<Start> starts = run(100);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0], (Start{static_cast<int>(framesLeft), 50}));

  // A wait pending at the selection stays pending.
  SetUp();
  install({"!", "sil"});
  speechTick(*s);
  ASSERT_EQ(s->waitForNote, 1u);
  speechControl(*s, 4, 1);
  EXPECT_EQ(s->waitForNote, 1u);
  EXPECT_TRUE(run(20).empty());
  speechNoteStart(*s);
  EXPECT_EQ(elements(18), std::vector<uint32_t>{50});
}

TEST_F(SpeechFixture, SpeedController) {
  install({"aa"});
  speechControl(*s, 4, 63 + 5);
  EXPECT_EQ(s->framesPerStep, 5u);
  std::vector<Start> starts = run(200);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[1].frame - starts[0].frame, 75);  // aa: 15 steps of 5 frames
  EXPECT_EQ(starts[2].frame - starts[1].frame, 71);  // after the restart the first 4 are skipped

  // A change inside an element: the remaining steps run at the new speed.
  SetUp();
  install({"aa"});
  for (int f = 0; f < 6; ++f) speechTick(*s);  // two steps of 3 frames done
  ASSERT_EQ(s->stepsLeft, 13u);
  ASSERT_EQ(s->frameCountdown, 0u);
  speechControl(*s, 4, 63 + 1);
  starts = run(100);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].frame, 13);  // 13 steps of one frame
}

TEST_F(SpeechFixture, SpeedZeroHoldsAndStaysFinite) {
  install({"ready to rock"});
  for (int i = 0; i < 40; ++i) speechTick(*s);
  const SpeechSynth before = *s;
  speechControl(*s, 4, 63);
  EXPECT_EQ(s->framesPerStep, 0u);
  std::vector<float> buf(2 * 128);
  for (int f = 0; f < 200; ++f) {
    speechTick(*s);
    for (int i = 0; i < 128; ++i) buf[2 * i] = buf[2 * i + 1] = (i % 16 < 8) ? 0.5f : -0.5f;
    speechRender(*s, buf.data(), 128);
    for (float v : buf) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_TRUE(sameCoefs(s->target, before.target));
  EXPECT_EQ(s->textCursor, before.textCursor);
  EXPECT_EQ(s->stepsLeft, before.stepsLeft);
  EXPECT_EQ(s->frameCountdown, before.frameCountdown);
  // Back at speed 3 the sequencing goes on from where it stood, as if never stopped.
  auto reference = std::make_unique<SpeechSynth>(before);
  speechControl(*s, 4, 66);
  for (int f = 0; f < 100; ++f) {
    speechTick(*s);
    speechTick(*reference);
    ASSERT_TRUE(sameCoefs(s->target, reference->target)) << f;
    ASSERT_EQ(s->textCursor, reference->textCursor) << f;
  }
}

TEST_F(SpeechFixture, GlideAndWeightSkip) {
  // Pause (weight 31) into aa (weight 2): more than 8 apart, no glide from the first frame on.
  install({"aa"});
  speechTick(*s);
  ASSERT_EQ(s->prevElement, PAUSE_ELEMENT);
  ASSERT_EQ(s->curElement, 4u);
  EXPECT_TRUE(sameCoefs(s->target, pure(4)));

  // ae into aa (both weight 2): the glide starts near ae and ends on aa's own values.
  SetUp();
  install({"aeaa"});
  for (int f = 0; f < 15; ++f) speechTick(*s);  // ae: 5 steps x 3 frames
  speechTick(*s);
  ASSERT_EQ(s->prevElement, 1u);
  ASSERT_EQ(s->curElement, 4u);
  SpeechCoefs first;
  const float t0 = 44.0f * (1.0f / 45.0f);  // weights equal: t = t0
  speechBuildCoefs(*s, 4, 1, t0, first);
  EXPECT_TRUE(sameCoefs(s->target, first));
  for (int f = 1; f < 45; ++f) speechTick(*s);
  EXPECT_EQ(s->stepsLeft, 0u);
  EXPECT_EQ(s->frameCountdown, 0u);
  EXPECT_TRUE(sameCoefs(s->target, pure(4)));  // t = 0 on the element's last frame

  // d's elements 11 (weight 26) into 14 (weight 29): exponent 26 / 29.
  SetUp();
  install({"d"});
  for (int f = 0; f < 24; ++f) speechTick(*s);
  speechTick(*s);
  ASSERT_EQ(s->curElement, 14u);
  SpeechCoefs glide;
  speechBuildCoefs(*s, 14, 11, powXY(2.0f * (1.0f / 3.0f), 26.0f / 29.0f), glide);
  EXPECT_TRUE(sameCoefs(s->target, glide));
}

TEST_F(SpeechFixture, FormantScaleController) {
  speechControl(*s, 5, 64);
  EXPECT_EQ(s->formantScale, 1.0f);
  speechControl(*s, 5, 0);
  EXPECT_NEAR(s->formantScale, 0.7071, 1e-4);
  speechControl(*s, 5, 127);
  EXPECT_EQ(s->formantScale, pow2(63.0f / 128.0f));
  EXPECT_NEAR(s->formantScale, 1.4066, 1e-4);
  // Used from the next target on: the 6000 Hz resonator moves to about 8440 Hz, below 22050.
  install({"aa"});
  speechTick(*s);
  ResonatorCoefs expected;
  const float f = 6000.0f * s->formantScale;
  EXPECT_NEAR(f, 8440.0f, 1.0f);
  resonatorSet(expected, f, 800.0f, levelToGain(-1.0f, -1.0f, 0.0f));
  EXPECT_EQ(std::memcmp(&s->target.res[6], &expected, sizeof expected), 0);
  // A pole angle below pi: kb = 2 r cos(w) stays above -2 r.
  const float r = std::sqrt(-expected.kc);
  EXPECT_GT(expected.kb, -2.0f * r);
  // Other controllers are ignored.
  const SpeechSynth before = *s;
  for (int c : {1, 2, 3, 6, 7}) speechControl(*s, c, 100);
  EXPECT_EQ(std::memcmp(&before, s.get(), sizeof(SpeechSynth)), 0);
}

}  // namespace
}  // namespace ember
