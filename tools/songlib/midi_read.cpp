// Standard MIDI Files into the song model: the header and the tracks read into file-tick events,
// then the tempo map and the channels built from them.
#include <algorithm>
#include <set>

#include "songlib/midi.h"

namespace ember::songlib {

namespace {

constexpr uint32_t DEFAULT_TEMPO = 500000;  // microseconds a quarter note until a tempo event

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw MidiError(what + " at byte " + std::to_string(pos));
  }
  void need(size_t n, const char* what) const {
    if (n > size - pos) fail(std::string("the file ends inside ") + what);
  }
  uint8_t u8(const char* what) {
    need(1, what);
    return data[pos++];
  }
  uint32_t be(int bytes, const char* what) {
    need(static_cast<size_t>(bytes), what);
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | data[pos + static_cast<size_t>(i)];
    pos += static_cast<size_t>(bytes);
    return v;
  }
  // A variable-length quantity: at most four bytes, seven bits each.
  uint32_t vlq(const char* what) {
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
  size_t order;    // position in the merged file order, for stable sorting
  uint8_t status;  // high nibble: 0x8 .. 0xE
  uint8_t channel;
  uint8_t a, b;
};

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
  std::vector<RawEvent> events;
  std::vector<RawTempo> tempos;
  uint64_t endTick = 0;  // the latest end of track
  size_t order = 0;
};

// Each warning once.
struct Warnings {
  std::vector<std::string>& list;
  std::set<std::string> seen;
  void once(const std::string& w) {
    if (seen.insert(w).second) list.push_back(w);
  }
};

uint64_t rescale(uint64_t tick, uint32_t from, uint32_t to) {
  const unsigned __int128 t = static_cast<unsigned __int128>(tick) * to + from / 2;
  const unsigned __int128 r = t / from;
  if (r > (uint64_t(1) << 62)) throw MidiError("a tick beyond 2^62 after rescaling");
  return static_cast<uint64_t>(r);
}

// The MThd chunk; leaves the reader after it.
void readHeader(Reader& r, MidiFile& f) {
  if (r.size < 4 || std::string(reinterpret_cast<const char*>(r.data), 4) != "MThd") r.fail("not a MIDI file: no MThd header");
  r.pos = 4;
  const uint32_t headerLen = r.be(4, "the header");
  if (headerLen < 6) r.fail("a header of " + std::to_string(headerLen) + " bytes (6 needed)");
  r.need(headerLen, "the header");
  const size_t headerEnd = r.pos + headerLen;
  f.format = r.be(2, "the header");
  f.trackCount = r.be(2, "the header");
  f.division = r.be(2, "the header");
  if (f.format > 1) throw MidiError("format " + std::to_string(f.format) + " files are not read (only formats 0 and 1)");
  if (f.division & 0x8000) throw MidiError("time-code (SMPTE) divisions are not read: ticks per quarter note needed");
  if (f.division == 0) throw MidiError("a division of 0 ticks per quarter note");
  if (f.format == 0 && f.trackCount != 1) throw MidiError("a format 0 file with " + std::to_string(f.trackCount) + " tracks");
  r.pos = headerEnd;
}

// A meta event's content: tempo and time signature are kept, the rest skipped. Returns true at
// the end of the track.
bool readMeta(Reader& t, uint64_t tick, MidiFile& f) {
  const uint8_t type = t.u8("a meta event");
  const uint32_t mlen = t.vlq("a meta event length");
  t.need(mlen, "a meta event");
  const uint8_t* m = t.data + t.pos;
  if (type == 0x51) {
    if (mlen != 3) t.fail("a tempo event of " + std::to_string(mlen) + " bytes (3 needed)");
    f.tempos.push_back({tick, f.order++, true, uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2], 0, 0, 0});
  } else if (type == 0x58) {
    if (mlen != 4) t.fail("a time-signature event of " + std::to_string(mlen) + " bytes (4 needed)");
    if (m[1] > 7) t.fail("a time signature with a denominator of 2^" + std::to_string(m[1]));
    f.tempos.push_back({tick, f.order++, false, 0, m[0], static_cast<uint8_t>(1u << m[1]), m[3]});
  }
  t.pos += mlen;
  return type == 0x2F;
}

// One MTrk chunk's events, numbered from 1 in messages.
void readTrack(Reader t, uint32_t number, MidiFile& f, Warnings& warn) {
  uint64_t tick = 0;
  uint8_t running = 0;
  for (;;) {
    if (t.pos == t.size) t.fail("track " + std::to_string(number) + " has no end-of-track event");
    tick += t.vlq("an event time");
    uint8_t status = t.u8("an event");
    if (status < 0x80) {
      if (!running) t.fail("a data byte with no running status");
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
    if (kind != 0xC && kind != 0xD) b = t.u8("a channel event");
    if (a > 127 || b > 127) t.fail("a data byte above 127");
    f.events.push_back({tick, f.order++, kind, static_cast<uint8_t>(status & 0x0F), a, b});
  }
  f.endTick = std::max(f.endTick, tick);
}

MidiFile readFile(const uint8_t* data, size_t size, Warnings& warn) {
  MidiFile f;
  Reader r{data, size};
  readHeader(r, f);
  uint32_t tracksRead = 0;
  while (tracksRead < f.trackCount) {
    if (r.pos == size) {
      throw MidiError("the header announces " + std::to_string(f.trackCount) + " tracks, the file holds " +
                      std::to_string(tracksRead));
    }
    r.need(8, "a chunk header");
    const std::string id(reinterpret_cast<const char*>(data + r.pos), 4);
    r.pos += 4;
    const uint32_t len = r.be(4, "a chunk header");
    r.need(len, ("chunk \"" + id + "\"").c_str());
    const size_t start = r.pos;
    r.pos += len;
    if (id != "MTrk") continue;  // unknown chunks are skipped
    readTrack(Reader{data, start + len, start}, ++tracksRead, f, warn);
  }
  return f;
}

// Each tick with a tempo or time-signature event becomes one entry holding the tempo and
// signature in force there; the map starts at tick 0.
std::vector<TempoEntry> tempoMap(MidiFile& f, uint32_t division) {
  std::vector<RawTempo>& tempos = f.tempos;
  std::stable_sort(tempos.begin(), tempos.end(), [](const RawTempo& x, const RawTempo& y) { return x.tick < y.tick; });
  std::vector<TempoEntry> map;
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
    if (i + 1 < tempos.size() && rescale(tempos[i + 1].tick, f.division, division) == cur.tick) continue;
    if (!map.empty() && map.back().tick == cur.tick) {
      map.back() = cur;
    } else {
      map.push_back(cur);
    }
  }
  if (map.empty() || map[0].tick != 0) map.insert(map.begin(), TempoEntry{0, DEFAULT_TEMPO, 4, 4, 8});
  for (size_t i = 1; i < map.size(); ++i) {
    if (map[i].tick - map[i - 1].tick > TICK_DIFF_MAX) throw MidiError("tempo changes more than 2^24-1 ticks apart after rescaling");
  }
  return map;
}

// The channel events into the tracks, in tick order (file order at one tick).
void placeEvents(MidiFile& f, uint32_t division, SongModel& song, Warnings& warn) {
  std::vector<RawEvent>& events = f.events;
  std::stable_sort(events.begin(), events.end(), [](const RawEvent& x, const RawEvent& y) { return x.tick < y.tick; });
  for (Track& tr : song.channels) tr = Track{};
  for (const RawEvent& e : events) {
    const uint64_t tick = rescale(e.tick, f.division, division);
    Track& tr = song.channels[e.channel];
    switch (e.status) {
      case 0x8:
        tr.notes.push_back({tick, e.a, 0});
        break;
      case 0x9:
        tr.notes.push_back({tick, e.a, e.b});
        break;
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
}

// Channels without notes lose their other events (the image has no room for them); every list's
// steps must fit in 24 bits.
void checkChannels(SongModel& song, std::vector<std::string>& warnings) {
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    Track& tr = song.channels[static_cast<size_t>(ch)];
    if (tr.notes.empty() && tr.hasOtherEvents()) {
      warnings.push_back("channel " + std::to_string(ch) + " has no notes: its program, controller and bend events dropped");
      tr = Track{};
    }
    auto gaps = [&](const auto& list, const char* what) {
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
}

}  // namespace

void importMidi(const uint8_t* data, size_t size, uint32_t division, SongModel& song, std::vector<std::string>& warnings) {
  if (division == 0 || division > 0xFFFFFF) throw MidiError("the division must be 1..16777215");
  Warnings warn{warnings, {}};
  MidiFile f = readFile(data, size, warn);
  song.tempo = tempoMap(f, division);
  placeEvents(f, division, song, warn);
  checkChannels(song, warnings);
  song.songLength = static_cast<uint32_t>(std::min<uint64_t>(rescale(f.endTick, f.division, division), 0xFFFFFFFFu));
  song.division = division;
}

}  // namespace ember::songlib
