// Fuzz target: any bytes given to the MIDI importer end in a song or a MidiError, never a crash;
// an imported song then encodes or is refused with a SongError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "songlib/midi.h"
#include "songlib/song_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ember::songlib;
  SongModel song = makeSong();
  std::vector<std::string> warnings;
  try {
    importMidi(data, size, 128, song, warnings);
    const std::vector<uint8_t> image = encodeSong(song);
    (void)decodeSong(image);
  } catch (const MidiError&) {
  } catch (const SongError&) {
  }
  return 0;
}
