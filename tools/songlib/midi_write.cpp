// The song model as a Standard MIDI File: format 1, a tempo track and a track for each channel.
#include <algorithm>
#include <set>

#include "songlib/midi.h"

namespace ember::songlib {

namespace {

// Turns a song model into the bytes of a MIDI file. exportMidi gathers events at absolute ticks,
// one list for tempo and one for each channel that is not empty, and raises a shared last tick as
// it goes. writeFile then turns ticks into delta times, measures the tracks and ends them all at
// that last tick. Values too large for a data byte are clamped with a warning, while times, tempos
// and transposed notes that cannot be expressed throw MidiError.
void putBe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits go in a byte, highest group first, with the top bit set on all but the last byte. The
// groups come out lowest first, so they wait in buf and are written backwards: 200 splits into
// 0x48 and 1 and is written as 0x81 0x48.
void putVlq(std::vector<uint8_t>& out, uint64_t v) {
  // Four groups of seven bits are all that buf holds. A tick that goes backwards wraps to a huge
  // unsigned gap and is refused here too.
  if (v > 0x0FFFFFFF) throw MidiError("a gap of more than 2^28-1 ticks cannot be written");
  uint8_t buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(buf[--n] | 0x80);
  out.push_back(buf[0]);
}

// One MIDI event of a track at its absolute tick.
struct TrackEvent {
  uint64_t tick;
  std::vector<uint8_t> bytes;
};

// The file: the header, then each track with delta times and an end of track at tick last.
std::vector<uint8_t> writeFile(uint32_t division, const std::vector<std::vector<TrackEvent>>& tracks, uint64_t last) {
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
  putBe(out, static_cast<uint32_t>(tracks.size()), 2);
  putBe(out, division, 2);
  for (const auto& track : tracks) {
    // The track is built apart because its byte length has to be written ahead of it.
    std::vector<uint8_t> body;
    uint64_t prev = 0;
    for (const TrackEvent& e : track) {
      putVlq(body, e.tick - prev);
      prev = e.tick;
      body.insert(body.end(), e.bytes.begin(), e.bytes.end());
    }
    // last must not be below the final tick of any track, or this subtraction wraps.
    putVlq(body, last - prev);
    body.insert(body.end(), {0xFF, 0x2F, 0});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    putBe(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

}  // namespace

std::vector<uint8_t> exportMidi(const SongModel& song, std::vector<std::string>& warnings, int transpose) {
  // A set top bit would make MIDI readers take the division as a time-code format.
  if (song.division == 0 || song.division > 0x7FFF) {
    throw MidiError("division " + std::to_string(song.division) + " cannot be written (1..32767)");
  }
  std::set<std::string> warned;
  // A data byte with its top bit set would be read as a status byte. The text is the key in
  // warned, so a thousand loud velocities give one warning.
  auto data7 = [&](uint8_t v, const char* what) -> uint8_t {
    if (v <= 127) return v;
    const std::string w = std::string(what) + " above 127 clamped";
    if (warned.insert(w).second) warnings.push_back(w);
    return 127;
  };
  using Ev = TrackEvent;
  std::vector<std::vector<Ev>> tracks;
  uint64_t last = song.songLength;

  std::vector<Ev> tempo;
  for (const TempoEntry& t : song.tempo) {
    if (t.usPerQuarter > 0xFFFFFF)
      throw MidiError("a tempo of " + std::to_string(t.usPerQuarter) + " microseconds cannot be written");
    tempo.push_back(
        {t.tick,
         {0xFF, 0x51, 3, uint8_t(t.usPerQuarter >> 16), uint8_t(t.usPerQuarter >> 8), uint8_t(t.usPerQuarter)}});
    // MIDI stores the denominator as a power of two. 6 stops at pow 3 and is written as 8 with a
    // warning; anything above 128 stops at pow 7.
    int pow = 0;
    while (pow < 7 && (1 << pow) < t.denominator) ++pow;
    if ((1 << pow) != t.denominator) {
      const std::string w = "time-signature denominator " + std::to_string(t.denominator) + " written as " +
                            std::to_string(1 << pow);
      if (warned.insert(w).second) warnings.push_back(w);
    }
    tempo.push_back({t.tick, {0xFF, 0x58, 4, t.numerator, uint8_t(pow), 24, t.third}});
    last = std::max(last, t.tick);
  }
  tracks.push_back(std::move(tempo));

  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& t = song.channels[ch];
    if (t.empty()) continue;
    // Per tick: program, controllers, bend, notes; each list in its own order.
    struct Keyed {
      uint64_t tick;
      int rank;
      size_t index;
      Ev ev;
    };
    std::vector<Keyed> all;
    const uint8_t c = static_cast<uint8_t>(ch);
    for (size_t i = 0; i < t.programs.size(); ++i) {
      all.push_back({t.programs[i].tick,
                     0,
                     i,
                     {t.programs[i].tick, {uint8_t(0xC0 | c), data7(t.programs[i].value, "a program")}}});
    }
    for (int k = 0; k < SONG_CONTROLLERS; ++k) {
      for (size_t i = 0; i < t.controllers[k].size(); ++i) {
        const ValueEvent& e = t.controllers[k][i];
        all.push_back(
            {e.tick, 1 + k, i, {e.tick, {uint8_t(0xB0 | c), uint8_t(k + 1), data7(e.value, "a controller value")}}});
      }
    }
    for (size_t i = 0; i < t.bends.size(); ++i) {
      const BendEvent& e = t.bends[i];
      all.push_back(
          {e.tick, 8, i, {e.tick, {uint8_t(0xE0 | c), data7(e.first, "a bend byte"), data7(e.second, "a bend byte")}}});
    }
    for (size_t i = 0; i < t.notes.size(); ++i) {
      const NoteEvent& e = t.notes[i];
      // The sum stays an int so that a negative note is seen before it is narrowed. Without a
      // transpose, a note above 127 is clamped below instead of throwing.
      const int note = e.note + transpose;
      if (transpose && (note < 0 || note > 127)) {
        throw MidiError("channel " + std::to_string(ch) + " note " + std::to_string(e.note) + " at tick " +
                        std::to_string(e.tick) + " transposed by " + std::to_string(transpose) + " is outside 0..127");
      }
      all.push_back(
          {e.tick,
           9,
           i,
           {e.tick,
            {uint8_t(0x90 | c), data7(static_cast<uint8_t>(note), "a note number"), data7(e.velocity, "a velocity")}}});
    }
    // The rank puts a program change ahead of the notes at its tick. Stability keeps note-offs,
    // stored as velocity 0, ahead of note-ons where the model's list has them so.
    std::stable_sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
      return a.tick != b.tick ? a.tick < b.tick : a.rank < b.rank;
    });
    std::vector<Ev> track;
    for (auto& k : all) {
      last = std::max(last, k.tick);
      track.push_back(std::move(k.ev));
    }
    tracks.push_back(std::move(track));
  }

  return writeFile(song.division, tracks, last);
}

}  // namespace ember::songlib
