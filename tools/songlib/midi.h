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

// Replaces the tempo map, the channels and the length of `song` with the file's, ticks rescaled
// from the file's division to `division` (to the nearest tick); the song's globals, patches and
// speech are kept. Note-offs and note-ons of velocity 0 both become velocity-0 events. Events the
// song cannot carry (controllers other than 1..7, aftertouch, events of a channel without notes,
// bytes outside 0..127) are dropped with one warning for each kind. Throws MidiError.
void importMidi(const uint8_t* data, size_t size, uint32_t division, SongModel& song, std::vector<std::string>& warnings);

// A format 1 file: a tempo track, then one track for each channel with notes, in the song's
// division. At one tick a channel's program comes first, then controllers, bend and notes.
// Values above 127 cannot be written: they are clamped with a warning. Throws MidiError for a
// division over 32767 or a tempo over 2^24-1 microseconds.
std::vector<uint8_t> exportMidi(const SongModel& song, std::vector<std::string>& warnings);

}  // namespace ember::songlib
