// Fuzz target: any text given to the song source compiler ends in a song or a SourceError whose
// every message names the place, never a crash. A song that compiles encodes (or is refused with a
// SongError), and its decompiled source compiles back to the very same image.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "songlib/song_model.h"
#include "songlib/song_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ember::songlib;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> image;
  try {
    image = encodeSong(compileSongSource(text, "fuzz.toml"));
  } catch (const SourceError& e) {
    if (e.messages.empty()) std::abort();  // a refusal always says why
    for (const std::string& m : e.messages)
      if (m.rfind("fuzz.toml:", 0) != 0) std::abort();
    return 0;
  } catch (const SongError&) {
    return 0;
  }
  // The way back must be exact: decompile, compile again, same bytes.
  const std::string again = decompileSong(decodeSong(image));
  if (encodeSong(compileSongSource(again, "again.toml")) != image) std::abort();
  return 0;
}
