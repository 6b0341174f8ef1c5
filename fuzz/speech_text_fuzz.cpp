// Speech texts of any bytes: the sequencing must stay inside the text, and the generator's
// output must stay finite, whatever the notation, the waits, the speed and the formant scale.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/mathutil.h"
#include "speech/speech.h"

using namespace ember;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int speed = data[0] % 65;  // controller 4 value 63 + speed
  const int scale = data[1] & 0x7F;
  data += 2;
  size -= 2;
  // Exactly sized, so ASan sees any read past the terminating zero.
  auto text = std::make_unique<char[]>(size + 1);
  std::memcpy(text.get(), data, size);
  text[size] = 0;
  const size_t length = std::strlen(text.get());

  static const char* slots[SPEECH_SLOT_COUNT];
  slots[0] = text.get();
  slots[1] = nullptr;
  setSampleRate(44100);
  static SpeechSynth s;
  s = SpeechSynth{};
  speechInit(s, 44100);
  speechReset(s);
  speechInstall(s, slots);
  speechControl(s, 4, 63 + speed);
  speechControl(s, 5, scale);

  float buf[2 * 128];
  for (int frame = 0; frame < 2000; ++frame) {
    if (frame % 40 == 0) speechNoteStart(s);
    if (frame % 40 == 20) speechNoteEnd(s);
    if (frame == 1000) speechControl(s, 4, 1);  // a null slot: the empty text
    if (frame == 1500) speechControl(s, 4, 0);
    speechTick(s);
    if (s.textCursor < text.get() || s.textCursor > text.get() + length) {
      if (frame < 1000 || frame >= 1500) std::abort();
    }
    if (frame % 16 == 0) {
      for (int i = 0; i < 128; ++i) buf[2 * i] = buf[2 * i + 1] = (i & 32) ? 0.5f : -0.5f;
      speechRender(s, buf, 128);
      for (float v : buf) {
        if (!std::isfinite(v)) std::abort();
      }
    }
  }
  return 0;
}
