// Standard MIDI Files in and out of the song model: format 0 and 1, tempo and time signature,
// notes, programs, controllers 1..7 and pitch bend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "songlib/song_model.h"

namespace ember::songlib {

// A file that is not a MIDI file this reader can take; the message says what and where.
struct MidiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a file is imported.
struct MidiImportOptions {
  uint32_t division = 0;  // ticks per quarter note of the song; 0 keeps the file's
  int transpose = 0;  // semitones added to every note (the drum channel's too, unless split)
  // Each note number of the drum channel (MIDI channel 10, number 9) to a free channel of its
  // own, playing the patch named "drum N" for note N from tick 0.
  bool splitDrums = false;
};

constexpr int MIDI_DRUM_CHANNEL = 9;
constexpr int SPEECH_CHANNEL = 15;

// Replaces the tempo map, the channels and the length of `song` with the file's; the song's
// globals, patches and speech are kept. MIDI channel n + 1 becomes channel n; programs select
// the song's patches by number. Note-offs and note-ons of velocity 0 both become velocity-0
// events. With another division, ticks are rescaled to the nearest and every note that
// collapses to length 0 is named in a warning. Events the song cannot carry (controllers other
// than 1..7, aftertouch, system-exclusive, events of a channel without notes) are dropped, and
// what is carried but has no effect (bends, controllers without a route in the channel's patch,
// several drum sounds on one patch, notes on the speech channel) is named, one warning for each
// kind. The song ends at the end of the file's last track; when that is its last event (as a
// DAW writes it), at the end of that event's bar. Throws MidiError, also for a program that
// selects no patch of the song.
void importMidi(const uint8_t* data, size_t size, const MidiImportOptions& options, SongModel& song,
                std::vector<std::string>& warnings);
inline void importMidi(const uint8_t* data, size_t size, uint32_t division, SongModel& song,
                       std::vector<std::string>& warnings) {
  MidiImportOptions o;
  o.division = division;
  importMidi(data, size, o, song, warnings);
}

// A format 1 file: a tempo track, then one track for each channel with notes, in the song's
// division. At one tick a channel's program comes first, then controllers, bend and notes.
// Values above 127 cannot be written: they are clamped with a warning. Throws MidiError for a
// division over 32767 or a tempo over 2^24-1 microseconds.
// `transpose` semitones are added to every note (refused where a note would leave 0..127).
std::vector<uint8_t> exportMidi(const SongModel& song, std::vector<std::string>& warnings, int transpose = 0);

}  // namespace ember::songlib
