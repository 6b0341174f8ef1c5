// Standard MIDI Files into the song model: the header and the tracks read into file-tick events,
// then the tempo map and the channels built from them.
#include <algorithm>
#include <array>
#include <set>

#include "songlib/midi.h"

namespace ember::songlib {

namespace {

// Serves both as the starting state in tempoMap and as the entry put at tick 0 when the file has
// none.
constexpr uint32_t DEFAULT_TEMPO = 500000;  // microseconds a quarter note until a tempo event

// Reads bytes owned by the caller. size is an end offset from data rather than a length: readTrack
// gets a reader whose size is its chunk's end, while positions in messages still count from the
// start of the file.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what) const { throw MidiError(what + " at byte " + std::to_string(pos)); }
  // Every read passes through this check or makes one for a whole block. Written as a subtraction,
  // it cannot overflow for a large n as long as pos <= size.
  void need(size_t n, const char* what) const {
    if (n > size - pos) fail(std::string("the file ends inside ") + what);
  }
  uint8_t u8(const char* what) {
    need(1, what);
    return data[pos++];
  }
  // Highest byte first, for at most four bytes: 00 00 01 02 gives 258.
  uint32_t be(int bytes, const char* what) {
    need(static_cast<size_t>(bytes), what);
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | data[pos + static_cast<size_t>(i)];
    pos += static_cast<size_t>(bytes);
    return v;
  }
  // A variable-length quantity: at most four bytes, seven bits each.
  uint32_t vlq(const char* what) {
    // Each byte adds seven bits, and a set high bit announces another byte: 81 00 gives 1 << 7 | 0
    // = 128. The largest result is 2^28 - 1.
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
  uint8_t a, b;
  // Kept so that placeEvents, which runs when the readers are gone, can still say where a refused
  // note or program stands.
  size_t at;  // the byte of the event in the file
};

// One record for two kinds of event. isTempo tells whether tempo or the signature fields are
// valid, and the shared list lets tempoMap apply both kinds in tick order.
struct RawTempo {
  uint64_t tick;
  size_t order;
  bool isTempo;
  uint32_t tempo;
  uint8_t num, den, third;
};

// What the file holds, in its own ticks.
struct MidiFile {
  uint32_t format = 0;
  uint32_t trackCount = 0;
  uint32_t division = 0;
  // In file order, one track after another, until placeEvents sorts them by tick.
  std::vector<RawEvent> events;
  std::vector<RawTempo> tempos;
  uint64_t endTick = 0;  // the latest end of track
  size_t order = 0;
  // Counts the MTrk chunks found, while trackCount is what the header claims; the first may end up
  // larger.
  uint32_t tracksRead = 0;
};

// Each warning once.
struct Warnings {
  // A reference to the caller's list, which must outlive this object. Texts that others add to the
  // list directly are not in seen.
  std::vector<std::string>& list;
  std::set<std::string> seen;
  void once(const std::string& w) {
    if (seen.insert(w).second) list.push_back(w);
  }
};

// Rounds to the nearest tick: from 480 to 96, tick 7 gives (672 + 240) / 480 = 1 and tick 8 gives
// (768 + 240) / 480 = 2. With equal divisions the tick comes back unchanged. Order is kept, though
// different ticks may become one.
uint64_t rescale(uint64_t tick, uint32_t from, uint32_t to) {
  const unsigned __int128 t = static_cast<unsigned __int128>(tick) * to + from / 2;
  const unsigned __int128 r = t / from;
  if (r > (uint64_t(1) << 62)) throw MidiError("a tick beyond 2^62 after rescaling");
  return static_cast<uint64_t>(r);
}

// The MThd chunk; leaves the reader after it.
void readHeader(Reader& r, MidiFile& f) {
  if (r.size < 4 || std::string(reinterpret_cast<const char*>(r.data), 4) != "MThd")
    r.fail("not a MIDI file: no MThd header");
  r.pos = 4;
  const uint32_t headerLen = r.be(4, "the header");
  if (headerLen < 6) r.fail("a header of " + std::to_string(headerLen) + " bytes (6 needed)");
  r.need(headerLen, "the header");
  // The length field decides where the tracks begin, so a header longer than six bytes is accepted
  // and its extra bytes skipped.
  const size_t headerEnd = r.pos + headerLen;
  f.format = r.be(2, "the header");
  f.trackCount = r.be(2, "the header");
  f.division = r.be(2, "the header");
  if (f.format > 1)
    throw MidiError("format " + std::to_string(f.format) + " files are not read (only formats 0 and 1)");
  if (f.division & 0x8000) throw MidiError("time-code (SMPTE) divisions are not read: ticks per quarter note needed");
  // f.division is the divisor in later calls of rescale, so 0 has to be refused here.
  if (f.division == 0) throw MidiError("a division of 0 ticks per quarter note");
  if (f.format == 0 && f.trackCount != 1)
    throw MidiError("a format 0 file with " + std::to_string(f.trackCount) + " tracks");
  r.pos = headerEnd;
}

// A meta event's content: tempo and time signature are kept, the rest skipped. Returns true at
// the end of the track.
bool readMeta(Reader& t, uint64_t tick, MidiFile& f) {
  const uint8_t type = t.u8("a meta event");
  const uint32_t mlen = t.vlq("a meta event length");
  // This one check covers the reads through m below, once each event type has confirmed its exact
  // length.
  t.need(mlen, "a meta event");
  const uint8_t* m = t.data + t.pos;
  if (type == 0x51) {
    if (mlen != 3) t.fail("a tempo event of " + std::to_string(mlen) + " bytes (3 needed)");
    // 0F 42 40 is 1,000,000 microseconds, or 60 quarter notes a minute.
    const uint32_t tempo = uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2];
    if (tempo == 0) t.fail("a tempo of 0 microseconds a quarter note (bpm must be a number 1..10000)");
    f.tempos.push_back({tick, f.order++, true, tempo, 0, 0, 0});
  } else if (type == 0x58) {
    if (mlen != 4) t.fail("a time-signature event of " + std::to_string(mlen) + " bytes (4 needed)");
    // The second byte is an exponent: 2 stands for a denominator of 4. Above 7 the shifted value
    // would no longer fit in a byte.
    if (m[1] > 7) t.fail("a time signature with a denominator of 2^" + std::to_string(m[1]));
    f.tempos.push_back({tick, f.order++, false, 0, m[0], static_cast<uint8_t>(1u << m[1]), m[3]});
  }
  // Types without a branch above are skipped by their length alone, so unknown ones do no harm to
  // the events that follow.
  t.pos += mlen;
  return type == 0x2F;
}

// One MTrk chunk's events, numbered from 1 in messages.
void readTrack(Reader t, uint32_t number, MidiFile& f, Warnings& warn) {
  // Ticks start at 0 in each track, because all tracks of a file run side by side. The reader is a
  // copy, so the caller's position does not move.
  uint64_t tick = 0;
  uint8_t running = 0;
  for (;;) {
    // The loop ends normally only at an end-of-track event; running out of bytes first is an
    // error.
    if (t.pos == t.size) t.fail("track " + std::to_string(number) + " has no end-of-track event");
    tick += t.vlq("an event time");
    // Taken after the event time, so it points to the status byte, or to the first data byte under
    // running status.
    const size_t at = t.pos;
    uint8_t status = t.u8("an event");
    if (status < 0x80) {
      if (!running) t.fail("a data byte with no running status");
      // A byte below 0x80 cannot be a status, so the last channel status applies again and the
      // byte is given back to be read as data.
      status = running;
      --t.pos;  // the byte is the first data byte
    }
    if (status == 0xFF) {
      running = 0;  // meta and system events cancel running status
      if (readMeta(t, tick, f)) break;
      continue;
    }
    if (status == 0xF0 || status == 0xF7) {
      const uint32_t slen = t.vlq("a system-exclusive length");
      t.need(slen, "a system-exclusive event");
      t.pos += slen;
      running = 0;
      warn.once("system-exclusive events dropped");
      continue;
    }
    if (status >= 0xF0) t.fail("status byte " + std::to_string(status) + " does not belong in a MIDI file");
    running = status;
    const uint8_t kind = status >> 4;
    const uint8_t a = t.u8("a channel event");
    uint8_t b = 0;
    // Programs (0xC) and channel aftertouch (0xD) have a single data byte; reading a second would
    // swallow the next event's time.
    if (kind != 0xC && kind != 0xD) b = t.u8("a channel event");
    if (a > 127 || b > 127) t.fail("a data byte above 127");
    f.events.push_back({tick, f.order++, kind, static_cast<uint8_t>(status & 0x0F), a, b, at});
  }
  // tick includes the gap before the end-of-track event, so silence after the last note counts
  // towards the length.
  f.endTick = std::max(f.endTick, tick);
}

// A whole chunk with a printable four-letter id starts at the reader's place.
bool chunkFollows(const Reader& r) {
  // Looks ahead without moving the reader. Eight zero bytes, for example, fail on the first
  // character and are taken as padding.
  if (r.size - r.pos < 8) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (r.data[r.pos + i] < 0x20 || r.data[r.pos + i] > 0x7E) return false;
  }
  // The bytes are widened before shifting, since a first byte of 0x80 or more shifted by 24 would
  // not fit in an int.
  const size_t len = size_t{r.data[r.pos + 4]} << 24 | size_t{r.data[r.pos + 5]} << 16 |
                     size_t{r.data[r.pos + 6]} << 8 | r.data[r.pos + 7];
  return len <= r.size - r.pos - 8;
}

MidiFile readFile(const uint8_t* data, size_t size, Warnings& warn) {
  MidiFile f;
  Reader r{data, size};
  readHeader(r, f);
  // Tracks past the number the header announces are read too, with a warning.
  while (r.pos < size || f.tracksRead < f.trackCount) {
    // Getting here at the end of the data means that the loop goes on only because announced
    // tracks are still to come.
    if (r.pos == size) {
      throw MidiError("the header announces " + std::to_string(f.trackCount) + " tracks, the file holds " +
                      std::to_string(f.tracksRead));
    }
    // While announced tracks are due, a broken chunk is an error raised by the checks below. After
    // the last of them it just ends the reading.
    if (f.tracksRead >= f.trackCount && !chunkFollows(r)) break;  // padding after the last track
    r.need(8, "a chunk header");
    const std::string id(reinterpret_cast<const char*>(data + r.pos), 4);
    r.pos += 4;
    const uint32_t len = r.be(4, "a chunk header");
    r.need(len, ("chunk \"" + id + "\"").c_str());
    const size_t start = r.pos;
    r.pos += len;
    if (id != "MTrk") continue;  // unknown chunks are skipped
    // The reader's fields are data, end and start. The count goes up before the call, so the first
    // track is number 1.
    readTrack(Reader{data, start + len, start}, ++f.tracksRead, f, warn);
  }
  // Checked after the loop, when the total is known, so the warning can give the real number.
  if (f.tracksRead > f.trackCount) {
    warn.once("the header announces " + std::to_string(f.trackCount) + " tracks, the file holds " +
              std::to_string(f.tracksRead) + ": all of them imported");
  }
  return f;
}

// Each tick with a tempo or time-signature event becomes one entry holding the tempo and
// signature in force there; the map starts at tick 0.
std::vector<TempoEntry> tempoMap(MidiFile& f, uint32_t division) {
  std::vector<RawTempo>& tempos = f.tempos;
  std::stable_sort(tempos.begin(), tempos.end(), [](const RawTempo& x, const RawTempo& y) { return x.tick < y.tick; });
  std::vector<TempoEntry> map;
  // Holds the state in force and is carried through the list, so an entry made by a signature
  // change also repeats the current tempo.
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
    cur.tick = rescale(e.tick, f.division, division);
    // Entries are written only for the last event at a rescaled tick, so a tempo and a signature
    // at the same place give one entry with both. Comparing rescaled ticks also joins events that
    // were apart in the file but meet at the coarser division.
    if (i + 1 < tempos.size() && rescale(tempos[i + 1].tick, f.division, division) == cur.tick) continue;
    if (!map.empty() && map.back().tick == cur.tick) {
      map.back() = cur;
    } else {
      map.push_back(cur);
    }
  }
  // A file whose first change comes later still needs a start, so the defaults cover the time up
  // to it. barEnd relies on an entry at tick 0.
  if (map.empty() || map[0].tick != 0) map.insert(map.begin(), TempoEntry{0, DEFAULT_TEMPO, 4, 4, 8});
  for (size_t i = 1; i < map.size(); ++i) {
    if (map[i].tick - map[i - 1].tick > TICK_DIFF_MAX)
      throw MidiError("tempo changes more than 2^24-1 ticks apart after rescaling");
  }
  return map;
}

// Programs the song's patch map holds.
uint32_t patchCount(const SongModel& song) {
  // A raw patch map takes precedence over the patch list. Its first four bytes, lowest first, are
  // divided by 4: 0C 00 00 00 gives 3 programs. A map too short for them gives none.
  if (!song.patchMapRaw) return static_cast<uint32_t>(song.patches.size());
  const auto& raw = *song.patchMapRaw;
  return raw.size() < 4 ? 0 : (raw[0] | raw[1] << 8 | raw[2] << 16 | uint32_t(raw[3]) << 24) / 4;
}

std::string channelName(int ch) {
  return "channel " + std::to_string(ch) + " (MIDI channel " + std::to_string(ch + 1) + ")";
}

// The channel events into the tracks, in tick order (file order at one tick).
void placeEvents(MidiFile& f, uint32_t division, const MidiImportOptions& o, SongModel& song, Warnings& warn) {
  std::vector<RawEvent>& events = f.events;
  // Events were collected track by track. The stable sort joins them into one timeline and keeps
  // the file order at equal ticks, which decides whether a note ends before it starts again.
  std::stable_sort(events.begin(), events.end(), [](const RawEvent& x, const RawEvent& y) { return x.tick < y.tick; });
  for (Track& tr : song.channels) tr = Track{};
  const uint32_t programs = patchCount(song);
  // Per channel and note: the file tick of the sounding note-on, to find notes that collapse.
  std::array<std::array<int64_t, 128>, SONG_CHANNELS> onAt;
  // -1 means that no note is sounding; 0 cannot, because a note may start at tick 0.
  for (auto& c : onAt) c.fill(-1);
  std::vector<std::string> collapsed;
  for (const RawEvent& e : events) {
    const uint64_t tick = rescale(e.tick, f.division, division);
    Track& tr = song.channels[e.channel];
    // With splitting on, drum notes keep their numbers, since splitDrums looks up patches by them,
    // and the channel's programs are not checked because splitDrums sets its own.
    const bool drums = o.splitDrums && e.channel == MIDI_DRUM_CHANNEL;
    if (e.status == 0x8 || e.status == 0x9) {
      // Computed as an int so that results below 0 show: note 5 transposed by -12 gives -7 and is
      // refused instead of wrapping.
      const int note = drums ? e.a : e.a + o.transpose;
      if (note < 0 || note > 127) {
        throw MidiError("note " + std::to_string(e.a) + " transposed by " + std::to_string(o.transpose) +
                        " is outside 0..127 at byte " + std::to_string(e.at));
      }
      const uint8_t velocity = e.status == 0x9 ? e.b : 0;
      // Indexed by the file's note number, before transposing, so the warning names the note as
      // the file has it.
      int64_t& on = onAt[e.channel][e.a];
      if (velocity) {
        on = static_cast<int64_t>(e.tick);
      } else if (on >= 0) {
        // Only notes that had a length in the file and lose it count. From 480 to 24, a note from
        // 480 to 485 begins and ends at tick 24 and is listed; one already of length 0 is not.
        if (static_cast<uint64_t>(on) < e.tick && rescale(static_cast<uint64_t>(on), f.division, division) == tick) {
          collapsed.push_back(channelName(e.channel) + " note " + std::to_string(e.a) + " at file tick " +
                              std::to_string(on));
        }
        // Cleared so that a second note-off for the same note is not matched with this start
        // again.
        on = -1;
      }
      tr.notes.push_back({tick, static_cast<uint8_t>(note), velocity});
      continue;
    }
    switch (e.status) {
      case 0xA:
        warn.once("polyphonic aftertouch dropped");
        break;
      case 0xB:
        if (e.a >= 1 && e.a <= SONG_CONTROLLERS) {
          tr.controllers[e.a - 1].push_back({tick, e.b});
        } else {
          warn.once("controller " + std::to_string(e.a) + " dropped (only controllers 1 to 7 are carried)");
        }
        break;
      case 0xC:
        // The engine reads seven bits of a program number.
        if (!drums && (e.a & 0x7Fu) >= programs) {
          // Programs count from 0, so with 3 programs the numbers 0 to 2 are accepted.
          throw MidiError(channelName(e.channel) + " selects program " + std::to_string(e.a) + " at byte " +
                          std::to_string(e.at) + ", but the patches give " + std::to_string(programs) +
                          (programs == 1 ? " program" : " programs"));
        }
        tr.programs.push_back({tick, e.a});
        break;
      case 0xD:
        warn.once("channel aftertouch dropped");
        break;
      case 0xE:
        tr.bends.push_back({tick, e.a, e.b});
        break;
    }
  }
  if (!collapsed.empty()) {
    std::string list;
    // At most eight notes are named and the rest counted: ten collapsed notes end the list with
    // "and 2 more".
    for (size_t i = 0; i < collapsed.size() && i < 8; ++i) list += (i ? "; " : "") + collapsed[i];
    if (collapsed.size() > 8) list += "; and " + std::to_string(collapsed.size() - 8) + " more";
    warn.once(std::to_string(collapsed.size()) + (collapsed.size() == 1 ? " note gets" : " notes get") +
              " length 0 at division " + std::to_string(division) + " (the file has " + std::to_string(f.division) +
              "): " + list);
  }
}

// Each note number of the drum channel to a free channel playing the patch named "drum N".
void splitDrums(SongModel& song) {
  // Taken out before free channels are sought, so the drum channel itself can receive one of the
  // sounds.
  Track drums = std::move(song.channels[MIDI_DRUM_CHANNEL]);
  song.channels[MIDI_DRUM_CHANNEL] = Track{};
  std::set<int> sounds;
  for (const NoteEvent& e : drums.notes) sounds.insert(e.note);
  std::vector<int> free;
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    if (ch != SPEECH_CHANNEL && song.channels[static_cast<size_t>(ch)].empty()) free.push_back(ch);
  }
  // Counted before any channel is filled, so each sound is sure to find a free one below.
  if (sounds.size() > free.size()) {
    throw MidiError("--split-drums: " + std::to_string(sounds.size()) + " drum sounds, but only " +
                    std::to_string(free.size()) + " free channels");
  }
  size_t next = 0;
  // The set is in ascending order, so the lowest note gets the lowest free channel: with 0 and 1
  // in use, notes 36 and 38 go to channels 2 and 3.
  for (int note : sounds) {
    const std::string name = "drum " + std::to_string(note);
    auto it = std::find(song.patchNames.begin(), song.patchNames.end(), name);
    if (it == song.patchNames.end()) {
      throw MidiError("--split-drums: no patch is named \"" + name + "\" for drum note " + std::to_string(note));
    }
    Track& tr = song.channels[static_cast<size_t>(free[next++])];
    tr = Track{};
    // The patch's index in patchNames serves as the program number. The drum channel's own
    // programs are not copied, as they would replace this patch.
    tr.programs.push_back({0, static_cast<uint8_t>(it - song.patchNames.begin())});
    for (const NoteEvent& e : drums.notes) {
      if (e.note == note) tr.notes.push_back(e);
    }
    // Bends and controllers applied to the whole drum channel, so each of the new channels gets a
    // full copy.
    tr.bends = drums.bends;
    tr.controllers = drums.controllers;
  }
}

// What the song carries but the engine does not act on: one warning for each kind.
void warnNoEffect(const SongModel& song, Warnings& warn) {
  std::vector<std::string> bends, unrouted;
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& tr = song.channels[static_cast<size_t>(ch)];
    if (tr.empty()) continue;
    if (!tr.bends.empty()) bends.push_back(std::to_string(ch));
    std::set<int> programs;
    for (const ValueEvent& e : tr.programs) programs.insert(e.value & 0x7F);
    // Without a program change at tick 0 the channel counts as starting on program 0, so that
    // patch's routes are looked at too.
    if (tr.programs.empty() || tr.programs.front().tick > 0) programs.insert(0);
    for (int c = 0; c < SONG_CONTROLLERS; ++c) {
      // With a raw patch map the routes are not examined, so no controller is reported as
      // unrouted.
      if (tr.controllers[static_cast<size_t>(c)].empty() || song.patchMapRaw) continue;
      if (ch == SPEECH_CHANNEL && (c == 3 || c == 4)) continue;  // cc4 and cc5 steer the speech
      bool routed = false;
      for (int p : programs) {
        if (static_cast<size_t>(p) >= song.patches.size()) continue;
        // One route in one of the channel's programs is enough to keep a controller out of the
        // warning. Sources are compared by controller number, which is c + 1.
        for (const PatchRoute& r : song.patches[static_cast<size_t>(p)].routes) routed = routed || r.source == c + 1;
      }
      if (!routed) unrouted.push_back("cc" + std::to_string(c + 1) + " on channel " + std::to_string(ch));
    }
  }
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  if (!bends.empty())
    warn.once("pitch bends have no effect in the engine (channels " + list(bends) + "): kept, not heard");
  if (!unrouted.empty()) {
    warn.once("controllers without a route in their channel's patch have no effect: " + list(unrouted));
  }
  const Track& speech = song.channels[SPEECH_CHANNEL];
  if (!speech.empty()) {
    warn.once(channelName(SPEECH_CHANNEL) + " is the speech channel: its " + std::to_string(speech.notes.size()) +
              " note events sound only through the speech synthesizer, which sings the song's texts with them");
  }
  std::set<int> drumSounds;
  // After splitDrums this channel holds at most one note number, so the warning appears only when
  // drums were left together.
  for (const NoteEvent& e : song.channels[MIDI_DRUM_CHANNEL].notes) drumSounds.insert(e.note);
  if (drumSounds.size() > 1) {
    warn.once(
        channelName(MIDI_DRUM_CHANNEL) + ", the drum channel of General MIDI files, plays " +
        std::to_string(drumSounds.size()) +
        " note numbers with one patch: drum sounds would sound as pitches of it (--split-drums gives each its own "
        "channel and patch)");
  }
}

// The end of the bar holding `tick`, bars counted from the tempo entry in force there.
uint64_t barEnd(const std::vector<TempoEntry>& tempo, uint32_t division, uint64_t tick) {
  const TempoEntry* in = nullptr;
  for (const TempoEntry& t : tempo) {
    // Entries are in ascending order, so the last match is the one in force at tick.
    if (t.tick <= tick) in = &t;
  }
  const uint64_t num = in && in->numerator ? in->numerator : 4;
  const uint64_t den = in && in->denominator ? in->denominator : 4;
  // Ticks of a quarter note times 4, divided by the denominator, times the numerator: at division
  // 96, 6/8 gives 384 / 8 * 6 = 288. The minimum of 1 prevents a division by 0 below, as for
  // division 1 with a denominator of 8.
  const uint64_t bar = std::max<uint64_t>(1, division * 4ull / den * num);
  const uint64_t from = in ? in->tick : 0;
  // Rounds up to a whole bar: with bars of 384 from tick 0, tick 500 gives 768, while 384 is
  // already a bar line and stays.
  return from + (tick - from + bar - 1) / bar * bar;
}

// Channels without notes lose their other events (the image has no room for them); every list's
// steps must fit in 24 bits.
void checkChannels(SongModel& song, std::vector<std::string>& warnings) {
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    Track& tr = song.channels[static_cast<size_t>(ch)];
    if (tr.notes.empty() && tr.hasOtherEvents()) {
      warnings.push_back("channel " + std::to_string(ch) +
                         " has no notes: its program, controller and bend events dropped");
      // Emptied entirely, so the gap checks below and warnNoEffect no longer see the dropped
      // events.
      tr = Track{};
    }
    auto gaps = [&](const auto& list, const char* what) {
      // The first event is measured from tick 0, so a late start can exceed the limit as well.
      uint64_t prev = 0;
      for (const auto& e : list) {
        if (e.tick - prev > TICK_DIFF_MAX) {
          throw MidiError("channel " + std::to_string(ch) + " " + what +
                          " more than 2^24-1 ticks apart after rescaling");
        }
        prev = e.tick;
      }
    };
    gaps(tr.notes, "notes");
    gaps(tr.programs, "programs");
    gaps(tr.bends, "bends");
    for (const auto& c : tr.controllers) gaps(c, "controller events");
  }
}

}  // namespace

void importMidi(const uint8_t* data, size_t size, const MidiImportOptions& o, SongModel& song,
                std::vector<std::string>& warnings) {
  // 0 is allowed here and stands for the file's own division, so only the upper limit is checked.
  if (o.division > 0xFFFFFF) throw MidiError("the division must be 1..16777215");
  Warnings warn{warnings, {}};
  // The whole file is parsed before the song is changed, so an error in its structure leaves the
  // song as it was.
  MidiFile f = readFile(data, size, warn);
  const uint32_t division = o.division ? o.division : f.division;
  song.tempo = tempoMap(f, division);
  placeEvents(f, division, o, song, warn);
  // Needs the notes already placed, and must come before checkChannels: giving each drum sound its
  // own list widens the gaps between its notes, and those have to be checked.
  if (o.splitDrums) splitDrums(song);
  checkChannels(song, warnings);
  // Runs last, so it reports only on what the song finally holds.
  warnNoEffect(song, warn);
  uint64_t lastEvent = 0;
  // Measured in file ticks over all channel events, including those dropped as unsupported.
  for (const RawEvent& e : f.events) lastEvent = std::max(lastEvent, e.tick);
  uint64_t end = rescale(f.endTick, f.division, division);
  // Compared in file ticks, as rescaling could make a short tail after the last event vanish. A
  // track that runs on past its last event keeps its exact end instead.
  if (f.endTick <= lastEvent) end = barEnd(song.tempo, division, end);  // the track ends at its last event
  song.songLength = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
  song.division = division;
}

}  // namespace ember::songlib
