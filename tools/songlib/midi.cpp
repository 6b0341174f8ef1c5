// Standard MIDI Files in and out of the song model: format 0 and 1, tempo and time signature,
// notes, programs, controllers 1..7 and pitch bend.
#include "songlib/midi.h"

#include <algorithm>
#include <map>
#include <set>

namespace ember::songlib {

namespace {

// 60,000,000 / 500,000 gives 120 quarter notes a minute. importMidi uses it for everything before
// the file's first tempo event.
constexpr uint32_t DEFAULT_TEMPO = 500000;  // microseconds a quarter note until a tempo event

// A cursor over bytes it does not own. size is the end offset counted from data, not a length, so
// a reader limited to one track can share the file's pointer and still report positions in the
// whole file. pos must never pass size.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw MidiError(what + " at byte " + std::to_string(pos));
  }
  // Comparing n with the bytes left, rather than pos + n with size, cannot overflow for a huge
  // length. It relies on pos <= size, or the subtraction would wrap.
  void need(size_t n, const char* what) const {
    if (n > size - pos) fail(std::string("the file ends inside ") + what);
  }
  uint8_t u8(const char* what) {
    need(1, what);
    return data[pos++];
  }
  // Most significant byte first, at most four bytes to fit the result: 01 E0 reads as 1 * 256 +
  // 224 = 480.
  uint32_t be(int bytes, const char* what) {
    need(bytes, what);
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | data[pos + i];
    pos += bytes;
    return v;
  }
  // A variable-length quantity: at most four bytes, seven bits each.
  uint32_t vlq(const char* what) {
    // The high bit of a byte says another follows. 83 60 gives 3, then 3 << 7 | 0x60 = 480. Four
    // bytes carry 28 bits, so v cannot overflow.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t b = u8(what);
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80)) return v;
    }
    fail(std::string("a variable-length number longer than four bytes in ") + what);
  }
};

// One channel event read from the file, in file ticks.
struct RawEvent {
  uint64_t tick;
  size_t order;  // position in the merged file order, for stable sorting
  uint8_t status;  // high nibble: 0x8 .. 0xE
  uint8_t channel;
  // b stays 0 for programs and channel aftertouch, which have one data byte.
  uint8_t a, b;
};

// isTempo selects which fields count: tempo, or num, den and third; the others are 0. Both kinds
// share one list so that a sort by tick puts them in a single timeline.
struct RawTempo {
  uint64_t tick;
  size_t order;
  bool isTempo;
  uint32_t tempo;
  uint8_t num, den, third;
};

// Adding half of the divisor rounds to the nearest tick: from 480 to 96, tick 2 gives (192 + 240)
// / 480 = 0 and tick 3 gives (288 + 240) / 480 = 1. The product can need more than 64 bits, hence
// the wider type. A later tick never maps to an earlier one, so sorted lists stay sorted. from
// must not be 0.
uint64_t rescale(uint64_t tick, uint32_t from, uint32_t to) {
  const unsigned __int128 t = static_cast<unsigned __int128>(tick) * to + from / 2;
  const unsigned __int128 r = t / from;
  if (r > (uint64_t(1) << 62)) throw MidiError("a tick beyond 2^62 after rescaling");
  return static_cast<uint64_t>(r);
}

void putBe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Groups of seven bits are collected lowest first and written highest first: 480 fills buf with
// 60, 03 and comes out as 83 60. The limit checked first is what makes four bytes enough, and the
// do loop still yields one byte for 0.
void putVlq(std::vector<uint8_t>& out, uint64_t v) {
  if (v > 0x0FFFFFFF) throw MidiError("a gap of more than 2^28-1 ticks cannot be written");
  uint8_t buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(buf[--n] | 0x80);
  // The last byte keeps its high bit clear, which ends the number for a reader.
  out.push_back(buf[0]);
}

}  // namespace

// Works in two stages: the chunks are parsed into raw events in file ticks, then these are sorted,
// rescaled and placed in the song. The song is not touched before the second stage, so a parse
// error leaves it as it was.
void importMidi(const uint8_t* data, size_t size, uint32_t division, SongModel& song, std::vector<std::string>& warnings) {
  if (division == 0 || division > 0xFFFFFF) throw MidiError("the division must be 1..16777215");
  Reader r{data, size};
  // The size test must come first, since the string reads four bytes.
  if (size < 4 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd") r.fail("not a MIDI file: no MThd header");
  r.pos = 4;
  const uint32_t headerLen = r.be(4, "the header");
  if (headerLen < 6) r.fail("a header of " + std::to_string(headerLen) + " bytes (6 needed)");
  r.need(headerLen, "the header");
  // A header may be longer than the six bytes used here. Reading resumes at this offset, so the
  // extra bytes are skipped.
  const size_t headerEnd = r.pos + headerLen;
  const uint32_t format = r.be(2, "the header");
  const uint32_t trackCount = r.be(2, "the header");
  const uint32_t fileDivision = r.be(2, "the header");
  if (format > 1) throw MidiError("format " + std::to_string(format) + " files are not read (only formats 0 and 1)");
  if (fileDivision & 0x8000) throw MidiError("time-code (SMPTE) divisions are not read: ticks per quarter note needed");
  // After these two checks the file division is 1..32767, which rescale needs as its divisor.
  if (fileDivision == 0) throw MidiError("a division of 0 ticks per quarter note");
  if (format == 0 && trackCount != 1) throw MidiError("a format 0 file with " + std::to_string(trackCount) + " tracks");
  r.pos = headerEnd;

  std::vector<RawEvent> events;
  std::vector<RawTempo> tempos;
  uint64_t endTick = 0;
  size_t order = 0;
  std::set<std::string> warned;
  // insert tells whether the text is new, so a warning appears once, at its first occurrence.
  auto warnOnce = [&](const std::string& w) {
    if (warned.insert(w).second) warnings.push_back(w);
  };

  uint32_t tracksRead = 0;
  // Only MTrk chunks count towards the announced number; other chunks between them do not use it
  // up. Reading stops once that number is reached.
  while (tracksRead < trackCount) {
    if (r.pos == size) {
      throw MidiError("the header announces " + std::to_string(trackCount) + " tracks, the file holds " +
                      std::to_string(tracksRead));
    }
    r.need(8, "a chunk header");
    const std::string id(reinterpret_cast<const char*>(data + r.pos), 4);
    r.pos += 4;
    const uint32_t len = r.be(4, "a chunk header");
    r.need(len, ("chunk \"" + id + "\"").c_str());
    if (id != "MTrk") {  // unknown chunks are skipped
      r.pos += len;
      continue;
    }
    // The track reader ends at its chunk's end, so a damaged track cannot read into the next one.
    // The main reader moves past the chunk by its length, whatever the track holds after its end
    // event.
    Reader t{data, r.pos + len, r.pos};
    r.pos += len;
    ++tracksRead;
    uint64_t tick = 0;
    uint8_t running = 0;
    bool ended = false;
    while (!ended) {
      if (t.pos == t.size) t.fail("track " + std::to_string(tracksRead) + " has no end-of-track event");
      // Event times are gaps from the previous event, so the sum is the tick within the track.
      // Dropped events add their gap too, or later events would move.
      tick += t.vlq("an event time");
      uint8_t status = t.u8("an event");
      // Running status: after 90 3C 40, the bytes 10 3E 40 are a gap of 16 and another 0x90 event,
      // because 3E is below 0x80.
      if (status < 0x80) {
        if (!running) t.fail("a data byte with no running status");
        status = running;
        --t.pos;  // the byte is the first data byte
      }
      if (status == 0xFF) {
        const uint8_t type = t.u8("a meta event");
        const uint32_t mlen = t.vlq("a meta event length");
        t.need(mlen, "a meta event");
        const uint8_t* m = data + t.pos;
        if (type == 0x2F) {
          ended = true;
        } else if (type == 0x51) {
          if (mlen != 3) t.fail("a tempo event of " + std::to_string(mlen) + " bytes (3 needed)");
          // Three bytes, highest first: 07 A1 20 is 500000.
          tempos.push_back({tick, order++, true, uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2], 0, 0, 0});
        } else if (type == 0x58) {
          if (mlen != 4) t.fail("a time-signature event of " + std::to_string(mlen) + " bytes (4 needed)");
          // The file stores the denominator as a power of two, so 3 means 8. An exponent of 7
          // gives 128, the largest power that fits the byte it is stored in.
          if (m[1] > 7) t.fail("a time signature with a denominator of 2^" + std::to_string(m[1]));
          tempos.push_back({tick, order++, false, 0, m[0], static_cast<uint8_t>(1u << m[1]), m[3]});
        }
        // The length moves past the content of every meta event, including the types not handled
        // above.
        t.pos += mlen;
        running = 0;  // meta and system events cancel running status
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        const uint32_t slen = t.vlq("a system-exclusive length");
        t.need(slen, "a system-exclusive event");
        t.pos += slen;
        running = 0;
        warnOnce("system-exclusive events dropped");
        continue;
      }
      if (status >= 0xF0) t.fail("status byte " + std::to_string(status) + " does not belong in a MIDI file");
      running = status;
      const uint8_t kind = status >> 4;
      const uint8_t a = t.u8("a channel event");
      uint8_t b = 0;
      if (kind != 0xC && kind != 0xD) b = t.u8("a channel event");
      if (a > 127 || b > 127) t.fail("a data byte above 127");
      events.push_back({tick, order++, kind, static_cast<uint8_t>(status & 0x0F), a, b});
    }
    endTick = std::max(endTick, tick);
  }

  // Tempo entries: each tick with a tempo or time-signature event becomes one entry holding the
  // tempo and signature in force there.
  std::stable_sort(tempos.begin(), tempos.end(), [](const RawTempo& x, const RawTempo& y) { return x.tick < y.tick; });
  song.tempo.clear();
  // cur carries over from event to event, so an entry made by a tempo change repeats the signature
  // in force, and the reverse.
  TempoEntry cur{0, DEFAULT_TEMPO, 4, 4, 8};
  for (size_t i = 0; i < tempos.size(); ++i) {
    const RawTempo& e = tempos[i];
    if (e.isTempo) {
      cur.usPerQuarter = e.tempo;
    } else {
      cur.numerator = e.num;
      cur.denominator = e.den;
      cur.third = e.third;
    }
    cur.tick = rescale(e.tick, fileDivision, division);
    // Only the last event of a rescaled tick writes an entry, by which time cur holds all changes
    // made there. Rescaled ticks are compared because different file ticks can meet: from 480 to
    // 96, both 481 and 482 become 96.
    if (i + 1 < tempos.size() && rescale(tempos[i + 1].tick, fileDivision, division) == cur.tick) continue;
    if (!song.tempo.empty() && song.tempo.back().tick == cur.tick) {
      song.tempo.back() = cur;
    } else {
      song.tempo.push_back(cur);
    }
  }
  // The map must start at tick 0, so a first change further on gets the defaults in front of it.
  if (song.tempo.empty() || song.tempo[0].tick != 0) {
    TempoEntry first{0, DEFAULT_TEMPO, 4, 4, 8};
    song.tempo.insert(song.tempo.begin(), first);
  }
  for (size_t i = 1; i < song.tempo.size(); ++i) {
    if (song.tempo[i].tick - song.tempo[i - 1].tick > TICK_DIFF_MAX) {
      throw MidiError("tempo changes more than 2^24-1 ticks apart after rescaling");
    }
  }

  std::stable_sort(events.begin(), events.end(), [](const RawEvent& x, const RawEvent& y) { return x.tick < y.tick; });
  // All channels are emptied first, so nothing of the song's earlier events mixes with the file's.
  for (Track& tr : song.channels) tr = Track{};
  for (const RawEvent& e : events) {
    const uint64_t tick = rescale(e.tick, fileDivision, division);
    Track& tr = song.channels[e.channel];
    switch (e.status) {
      case 0x8:
        // The release velocity e.b is not kept; a velocity of 0 marks the end of a note, as for a
        // note-on with velocity 0.
        tr.notes.push_back({tick, e.a, 0});
        break;
      case 0x9:
        tr.notes.push_back({tick, e.a, e.b});
        break;
      case 0xA:
        warnOnce("polyphonic aftertouch dropped");
        break;
      case 0xB:
        // Controller n is stored at index n - 1, which is why controller 0 must be excluded here.
        if (e.a >= 1 && e.a <= SONG_CONTROLLERS) {
          tr.controllers[e.a - 1].push_back({tick, e.b});
        } else {
          warnOnce("controller " + std::to_string(e.a) + " dropped (only controllers 1 to 7 are carried)");
        }
        break;
      case 0xC:
        tr.programs.push_back({tick, e.a});
        break;
      case 0xD:
        warnOnce("channel aftertouch dropped");
        break;
      case 0xE:
        tr.bends.push_back({tick, e.a, e.b});
        break;
    }
  }
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    Track& tr = song.channels[ch];
    // This has to wait until all events are placed, since a channel's first note may come after
    // its programs.
    if (tr.notes.empty() && tr.hasOtherEvents()) {
      warnings.push_back("channel " + std::to_string(ch) + " has no notes: its program, controller and bend events dropped");
      tr = Track{};
    }
    auto gaps = [&](const auto& list, const char* what) {
      // Starting from 0 makes the distance from the song's start to the first event count as a gap
      // too.
      uint64_t prev = 0;
      for (const auto& e : list) {
        if (e.tick - prev > TICK_DIFF_MAX) {
          throw MidiError("channel " + std::to_string(ch) + " " + what + " more than 2^24-1 ticks apart after rescaling");
        }
        prev = e.tick;
      }
    };
    gaps(tr.notes, "notes");
    gaps(tr.programs, "programs");
    gaps(tr.bends, "bends");
    for (const auto& c : tr.controllers) gaps(c, "controller events");
  }
  // A length that does not fit 32 bits is cut to the largest value rather than refused.
  song.songLength = static_cast<uint32_t>(std::min<uint64_t>(rescale(endTick, fileDivision, division), 0xFFFFFFFFu));
  song.division = division;
}

// Collects all tracks with absolute ticks first and turns them into bytes at the end, because
// every track closes at the latest tick found in any of them.
std::vector<uint8_t> exportMidi(const SongModel& song, std::vector<std::string>& warnings) {
  // The top bit of the 16-bit division field marks time-code divisions, so 32767 is the largest
  // value that can be written.
  if (song.division == 0 || song.division > 0x7FFF) {
    throw MidiError("division " + std::to_string(song.division) + " cannot be written (1..32767)");
  }
  std::set<std::string> warned;
  // The warning depends on the kind of value, not on the value: velocities of 130 and 200 both
  // become 127 and share one warning.
  auto data7 = [&](uint8_t v, const char* what) -> uint8_t {
    if (v <= 127) return v;
    const std::string w = std::string(what) + " above 127 clamped";
    if (warned.insert(w).second) warnings.push_back(w);
    return 127;
  };
  struct Ev {
    uint64_t tick;
    std::vector<uint8_t> bytes;
  };
  std::vector<std::vector<Ev>> tracks;
  uint64_t last = song.songLength;

  std::vector<Ev> tempo;
  for (const TempoEntry& t : song.tempo) {
    if (t.usPerQuarter > 0xFFFFFF) throw MidiError("a tempo of " + std::to_string(t.usPerQuarter) + " microseconds cannot be written");
    tempo.push_back({t.tick, {0xFF, 0x51, 3, uint8_t(t.usPerQuarter >> 16), uint8_t(t.usPerQuarter >> 8), uint8_t(t.usPerQuarter)}});
    // Finds the smallest power of two not below the denominator, up to 128: 6 gives pow 3 and is
    // written as 8, with a warning.
    int pow = 0;
    while (pow < 7 && (1 << pow) < t.denominator) ++pow;
    if ((1 << pow) != t.denominator) {
      const std::string w = "time-signature denominator " + std::to_string(t.denominator) + " written as " + std::to_string(1 << pow);
      if (warned.insert(w).second) warnings.push_back(w);
    }
    tempo.push_back({t.tick, {0xFF, 0x58, 4, t.numerator, uint8_t(pow), 24, t.third}});
    last = std::max(last, t.tick);
  }
  tracks.push_back(std::move(tempo));

  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& t = song.channels[ch];
    // Silent channels get no track, so a track's place says nothing of its channel; the status
    // byte carries that.
    if (t.empty()) continue;
    // Per tick: program, controllers, bend, notes; each list in its own order.
    struct Keyed {
      uint64_t tick;
      // Programs have rank 0, controllers 1 to 7, bends 8 and notes 9, so a note starts with the
      // program and controllers set at its own tick.
      int rank;
      size_t index;
      Ev ev;
    };
    std::vector<Keyed> all;
    const uint8_t c = static_cast<uint8_t>(ch);
    for (size_t i = 0; i < t.programs.size(); ++i) {
      all.push_back({t.programs[i].tick, 0, i, {t.programs[i].tick, {uint8_t(0xC0 | c), data7(t.programs[i].value, "a program")}}});
    }
    for (int k = 0; k < SONG_CONTROLLERS; ++k) {
      for (size_t i = 0; i < t.controllers[k].size(); ++i) {
        const ValueEvent& e = t.controllers[k][i];
        all.push_back({e.tick, 1 + k, i, {e.tick, {uint8_t(0xB0 | c), uint8_t(k + 1), data7(e.value, "a controller value")}}});
      }
    }
    for (size_t i = 0; i < t.bends.size(); ++i) {
      const BendEvent& e = t.bends[i];
      all.push_back({e.tick, 8, i, {e.tick, {uint8_t(0xE0 | c), data7(e.first, "a bend byte"), data7(e.second, "a bend byte")}}});
    }
    for (size_t i = 0; i < t.notes.size(); ++i) {
      const NoteEvent& e = t.notes[i];
      // Note ends are written as note-ons with velocity 0, which importMidi reads back as the same
      // events.
      all.push_back({e.tick, 9, i, {e.tick, {uint8_t(0x90 | c), data7(e.note, "a note number"), data7(e.velocity, "a velocity")}}});
    }
    // Entries of equal tick and rank come from one list, and the stable sort keeps their order. A
    // note's end and the next start at one tick depend on this.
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

  std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
  putBe(out, static_cast<uint32_t>(tracks.size()), 2);
  putBe(out, song.division, 2);
  for (const auto& track : tracks) {
    // The chunk's length is written before its content, so the content is built separately.
    std::vector<uint8_t> body;
    uint64_t prev = 0;
    for (const Ev& e : track) {
      // Ticks must not decrease within a track. Channel events were sorted above, but the tempo
      // track follows the order of song.tempo; a step back would wrap to a huge gap, which putVlq
      // refuses.
      putVlq(body, e.tick - prev);
      prev = e.tick;
      body.insert(body.end(), e.bytes.begin(), e.bytes.end());
    }
    // last is at least as large as any event's tick, so this gap is never negative. It keeps the
    // song's length even when the last note ends earlier.
    putVlq(body, last - prev);
    body.insert(body.end(), {0xFF, 0x2F, 0});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    putBe(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

}  // namespace ember::songlib
