// Song model: a song image as plain lists (absolute ticks, absolute values), with the exact
// encoder to the planar, difference-coded image and the decoder back.
#include "songlib/song_model.h"
#include "songlib/patch_fields.h"

#include <algorithm>
#include <cstring>

namespace ember::songlib {

namespace {

// Builds, encodes and decodes song images. The add methods keep their lists in tick order, which
// encodeSong depends on when it stores differences between neighbours, laid out as byte planes.
// decodeSong walks the same sections in the same order through a bounds-checked Reader and adds
// the differences up again. A patch map or speech block that is not laid out as the encoder would
// do it is kept as raw bytes, which the encoder then writes back unchanged. Input that cannot be
// represented or read ends in SongError.
constexpr uint32_t GLOBAL_LIMIT = 16384;  // the loader rejects a larger global block
constexpr uint32_t PATCH_LIMIT = 1048576;  // and a larger patch map
constexpr uint32_t SPEECH_LIMIT = 8192;  // a speech block is read only below this size

// Has to run before channels is indexed, as the array access itself has no check.
void checkChannel(int ch) {
  if (ch < 0 || ch >= SONG_CHANNELS) throw SongError("channel " + std::to_string(ch) + " is not 0..15");
}

// Takes an int so that a bad value is refused instead of wrapped: 256 would otherwise become 0.
uint8_t byteOf(int v, const char* what) {
  if (v < 0 || v > 255) throw SongError(std::string(what) + " " + std::to_string(v) + " is not 0..255");
  return static_cast<uint8_t>(v);
}

// Inserts after every event whose tick is not later (keeps insertion order at one tick).
template <typename E>
void insertByTick(std::vector<E>& list, const E& e) {
  // The binary search needs a list already in tick order. An event at tick 10 added to ticks 5,
  // 10, 20 lands between 10 and 20.
  auto at = std::upper_bound(list.begin(), list.end(), e.tick, [](uint64_t t, const E& x) { return t < x.tick; });
  list.insert(at, e);
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes that must already exist; it fills in offset tables whose room was reserved
// earlier.
void setU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t countOf(size_t n, const char* what) {
  if (n > 0xFFFFFFFFu) throw SongError(std::string("too many ") + what);
  return static_cast<uint32_t>(n);
}

// Writes one event list: the count, then the three tick planes, then one plane per value byte,
// each value a difference to the previous one modulo 256. get(e, j) gives value byte j.
template <typename E, typename Get>
void putList(std::vector<uint8_t>& out, const std::vector<E>& list, int valueBytes, Get get, const char* what) {
  const size_t n = list.size();
  putU32(out, countOf(n, what));
  // The planes start after the count and are filled by index, so all the room is made at once. Two
  // notes with two value bytes take 10 bytes, in planes at offsets 0, 2, 4, 6 and 8.
  const size_t base = out.size();
  out.resize(base + n * (3 + valueBytes));
  uint64_t prevTick = 0;
  // There is room for two value bytes, so valueBytes must not exceed 2.
  uint8_t prev[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t tick = list[i].tick;
    // Going back is tested first, because the unsigned subtraction would wrap. The upper bound is
    // what three tick planes can hold.
    if (tick < prevTick || tick - prevTick > TICK_DIFF_MAX) {
      throw SongError(std::string(what) + " event " + std::to_string(i) + " at tick " + std::to_string(tick) +
                      (tick < prevTick ? " goes back in time" : " is more than 2^24-1 ticks after the one before"));
    }
    const uint32_t diff = static_cast<uint32_t>(tick - prevTick);
    prevTick = tick;
    // A gap of 300 ticks is 0x012C and puts 0x2C, 0x01 and 0x00 in the three planes.
    out[base + i] = static_cast<uint8_t>(diff);
    out[base + n + i] = static_cast<uint8_t>(diff >> 8);
    out[base + 2 * n + i] = static_cast<uint8_t>(diff >> 16);
    for (int j = 0; j < valueBytes; ++j) {
      const uint8_t v = get(list[i], j);
      // The difference wraps: going from 64 to 60 stores 252, and the decoder's 64 + 252 = 316
      // wraps back to 60.
      out[base + (3 + j) * n + i] = static_cast<uint8_t>(v - prev[j]);
      prev[j] = v;
    }
  }
}

// Bounds-checked reader over the image bytes.
struct Reader {
  // Borrowed from the caller, so the buffer has to outlive the reader.
  const uint8_t* data;
  size_t size;
  // Stays at or below size, which keeps size - pos from wrapping in the checks.
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what, size_t at) const {
    throw SongError(what + " at byte " + std::to_string(at));
  }
  void need(uint64_t n, const char* what) const {
    if (n > size - pos) {
      fail(std::string(what) + " needs " + std::to_string(n) + " bytes, " + std::to_string(size - pos) + " left", pos);
    }
  }
  uint32_t u32(const char* what) {
    need(4, what);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
    pos += 4;
    return v;
  }
};

// Reads four bytes with no bounds check; callers must have made sure they are there.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

template <typename E, typename Set>
void getList(Reader& r, std::vector<E>& list, int valueBytes, Set set, const char* what) {
  // Kept so that an error points at the count itself and not at the bytes behind it.
  const size_t countAt = r.pos;
  const uint32_t n = r.u32(what);
  // The product needs 64 bits, since a count near 2^32 times 5 would wrap in 32 and slip past the
  // check.
  const uint64_t bytes = static_cast<uint64_t>(n) * (3 + valueBytes);
  // Comes before the resize, so a bad count cannot ask for a huge allocation.
  if (bytes > r.size - r.pos) r.fail(std::string(what) + " count " + std::to_string(n) + " runs past the end", countAt);
  const uint8_t* p = r.data + r.pos;
  list.resize(n);
  // The sum of many 24-bit gaps can pass 32 bits, so ticks are 64-bit.
  uint64_t tick = 0;
  uint8_t value[2] = {0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    tick += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[n + i]) << 8 |
            static_cast<uint32_t>(p[2 * n + i]) << 16;
    list[i].tick = tick;
    for (int j = 0; j < valueBytes; ++j) {
      value[j] = static_cast<uint8_t>(value[j] + p[(3 + j) * n + i]);
      set(list[i], j, value[j]);
    }
  }
  r.pos += bytes;
}

// A patch map is in the encoder's layout when the offsets run in program order from the end of
// the table, each patch directly after the one before, and the last one ends the block.
bool decodePatchMap(const std::vector<uint8_t>& map, std::vector<Patch>& patches) {
  if (map.size() < 4) return false;
  // The first patch follows the table directly, so its offset is also the table's size: an offset
  // of 8 means two entries. Zero or an uneven offset cannot come from such a table.
  const uint32_t first = readU32(map.data());
  if (first == 0 || first % 4 != 0 || first > map.size()) return false;
  const size_t n = first / 4;
  size_t at = first;
  for (size_t i = 0; i < n; ++i) {
    // Requiring the exact running position rules out shared, reordered or spaced patches, which a
    // plain list could not reproduce.
    if (readU32(map.data() + 4 * i) != at) return false;
    // The fixed bytes and the route count must fit before the count is read; the full size with
    // three bytes a route is checked after that.
    if (map.size() - at < PATCH_FIXED_BYTES + 1) return false;
    const size_t routes = map[at + PATCH_FIXED_BYTES];
    const size_t size = PATCH_FIXED_BYTES + 1 + 3 * routes;
    if (map.size() - at < size) return false;
    Patch p;
    std::copy_n(map.begin() + static_cast<std::ptrdiff_t>(at), PATCH_FIXED_BYTES, p.bytes.begin());
    for (size_t k = 0; k < routes; ++k) {
      const uint8_t* q = map.data() + at + PATCH_FIXED_BYTES + 1 + 3 * k;
      p.routes.push_back({q[0], q[1], q[2]});
    }
    // On a later failure the patches gathered so far stay in the list, and the caller clears it.
    patches.push_back(std::move(p));
    at += size;
  }
  return at == map.size();
}

// A speech block is in the encoder's layout when it holds at least one text, the offsets run
// from the end of the table, and the texts follow each other, zero-terminated, to the end.
bool decodeSpeech(const std::vector<uint8_t>& block, std::vector<std::string>& texts) {
  if (block.size() < 4 || block.size() >= SPEECH_LIMIT) return false;
  const uint32_t n = readU32(block.data());
  // Dividing the room left, and not multiplying n, avoids overflow and proves that the offset
  // table fits.
  if (n == 0 || n > (block.size() - 4) / 4) return false;
  size_t at = 4 + 4 * static_cast<size_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (readU32(block.data() + 4 + 4 * i) != at) return false;
    const auto start = block.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = std::find(start, block.end(), 0);
    if (end == block.end()) return false;
    texts.emplace_back(start, end);
    // Steps over the terminating zero. One text "hi" starts at 8, has its zero at 10 and ends the
    // block at 11.
    at = static_cast<size_t>(end - block.begin()) + 1;
  }
  return at == block.size();
}

}  // namespace

// Lets encodeSong spot events that a channel without notes has no place for.
bool Track::hasOtherEvents() const {
  if (!programs.empty() || !bends.empty()) return true;
  for (const auto& c : controllers) {
    if (!c.empty()) return true;
  }
  return false;
}

// The end is a second event with velocity 0. With a length of 0 both share a tick and the off
// sorts ahead of its own on, so a note that should end needs a length of at least 1.
void SongModel::addNote(int ch, uint64_t tick, int note, int velocity, uint64_t length) {
  addNoteEvent(ch, tick, note, velocity);
  addNoteEvent(ch, tick + length, note, 0);
}

// An off goes ahead of an on at the same tick, so a key struck again just as it is released is not
// cut by the end of the earlier note.
void SongModel::addNoteEvent(int ch, uint64_t tick, int note, int velocity) {
  checkChannel(ch);
  // The values are checked before the list is touched, so a throw leaves the song unchanged.
  const NoteEvent e{tick, byteOf(note, "note"), byteOf(velocity, "velocity")};
  auto& list = channels[ch].notes;
  // Order by (tick, on after off), stable within each.
  auto key = [](const NoteEvent& x) { return std::pair<uint64_t, int>(x.tick, x.velocity ? 1 : 0); };
  auto at = std::upper_bound(list.begin(), list.end(), e,
                             [&](const NoteEvent& a, const NoteEvent& b) { return key(a) < key(b); });
  list.insert(at, e);
}

void SongModel::addProgram(int ch, uint64_t tick, int program) {
  checkChannel(ch);
  insertByTick(channels[ch].programs, ValueEvent{tick, byteOf(program, "program")});
}

void SongModel::addBend(int ch, uint64_t tick, int first, int second) {
  checkChannel(ch);
  insertByTick(channels[ch].bends, BendEvent{tick, byteOf(first, "bend byte"), byteOf(second, "bend byte")});
}

// Controllers count from 1 and their lists from 0, so controller 7 is kept in list 6.
void SongModel::addController(int ch, uint64_t tick, int number, int value) {
  checkChannel(ch);
  if (number < 1 || number > SONG_CONTROLLERS) throw SongError("controller " + std::to_string(number) + " is not 1..7");
  insertByTick(channels[ch].controllers[number - 1], ValueEvent{tick, byteOf(value, "controller value")});
}

// An entry at a tick already in use is added after the others there and does not replace them.
void SongModel::addTempo(uint64_t tick, uint32_t usPerQuarter, int numerator, int denominator, int third) {
  insertByTick(tempo, TempoEntry{tick, usPerQuarter, byteOf(numerator, "numerator"), byteOf(denominator, "denominator"),
                                 byteOf(third, "time-signature byte")});
}

// Counts ons and offs alike, so one addNote adds two.
size_t SongModel::noteEventCount() const {
  size_t n = 0;
  for (const auto& t : channels) n += t.notes.size();
  return n;
}

std::vector<uint8_t> defaultGlobals() {
  std::vector<uint8_t> g;
  // Appending works because the table is in byte order; the block gets one byte for each field.
  for (const FieldInfo& f : globalFieldTable()) g.push_back(f.defaultValue);
  return g;
}

Patch defaultPatch() {
  Patch p;
  for (const FieldInfo& f : patchFieldTable()) p.bytes[static_cast<size_t>(f.byte)] = f.defaultValue;
  return p;
}

SongModel makeSong(uint32_t division, uint32_t usPerQuarter) {
  SongModel m;
  m.division = division;
  m.addTempo(0, usPerQuarter);
  m.globals = defaultGlobals();
  m.patches.push_back(defaultPatch());
  return m;
}

// While patchMapRaw is set it wins, so changes to patches have no effect on the result until it is
// cleared.
std::vector<uint8_t> encodePatchMap(const SongModel& model) {
  if (model.patchMapRaw) return *model.patchMapRaw;
  std::vector<uint8_t> out;
  const size_t n = model.patches.size();
  // The offset table comes first and is filled in as patches are appended. Offsets count from the
  // start of the map, so with two patches the first is 8.
  out.resize(4 * n);
  for (size_t i = 0; i < n; ++i) {
    const Patch& p = model.patches[i];
    // The route count is stored in a single byte.
    if (p.routes.size() > PATCH_ROUTE_MAX) throw SongError("patch " + std::to_string(i) + " has more than 255 routes");
    // Stops a runaway map early. The last patch can still pass the limit, which is why encodeSong
    // checks the finished map again.
    if (out.size() > PATCH_LIMIT) throw SongError("the patch map is over 1048576 bytes");
    setU32(out, 4 * i, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    out.push_back(static_cast<uint8_t>(p.routes.size()));
    for (const auto& r : p.routes) {
      out.push_back(r.source);
      out.push_back(r.amount);
      out.push_back(r.dest);
    }
  }
  return out;
}

// As with the patch map, speechRaw hides any change to speechTexts while it is set.
std::vector<uint8_t> encodeSpeechBlock(const SongModel& model) {
  if (model.speechRaw) return *model.speechRaw;
  std::vector<uint8_t> out;
  if (model.speechTexts.empty()) return out;  // no table: every slot gets the default text
  const size_t n = model.speechTexts.size();
  putU32(out, static_cast<uint32_t>(n));
  out.resize(4 + 4 * n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& t = model.speechTexts[i];
    // A zero ends a text in the image, so one inside would cut the text short when it is read
    // back.
    if (t.find('\0') != std::string::npos) throw SongError("speech text " + std::to_string(i) + " holds a zero byte");
    // Leaves the table half filled, but the check after the loop then throws, so such a block is
    // not returned.
    if (out.size() >= SPEECH_LIMIT) break;
    setU32(out, 4 + 4 * i, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  }
  if (out.size() >= SPEECH_LIMIT) throw SongError("the speech texts take 8192 bytes or more");
  return out;
}

std::vector<uint8_t> encodeSong(const SongModel& model) {
  std::vector<uint8_t> out;
  putU32(out, model.division);
  putU32(out, model.songLength);
  putU32(out, countOf(model.tempo.size(), "tempo entries"));
  {
    const size_t n = model.tempo.size();
    const size_t base = out.size();
    // Ten bytes an entry: three tick planes, four bytes of tempo kept together, then one plane
    // each for numerator, denominator and third. Unlike in putList, only the ticks are
    // differences; the rest is stored as it is.
    out.resize(base + 10 * n);
    uint64_t prevTick = 0;
    for (size_t i = 0; i < n; ++i) {
      const TempoEntry& e = model.tempo[i];
      if (e.tick < prevTick || e.tick - prevTick > TICK_DIFF_MAX) {
        throw SongError("tempo entry " + std::to_string(i) + " at tick " + std::to_string(e.tick) +
                        " goes back or is more than 2^24-1 ticks after the one before");
      }
      const uint32_t diff = static_cast<uint32_t>(e.tick - prevTick);
      prevTick = e.tick;
      out[base + i] = static_cast<uint8_t>(diff);
      out[base + n + i] = static_cast<uint8_t>(diff >> 8);
      out[base + 2 * n + i] = static_cast<uint8_t>(diff >> 16);
      setU32(out, base + 3 * n + 4 * i, e.usPerQuarter);
      out[base + 7 * n + i] = e.numerator;
      out[base + 8 * n + i] = e.denominator;
      out[base + 9 * n + i] = e.third;
    }
  }
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& t = model.channels[ch];
    const std::string name = "channel " + std::to_string(ch);
    if (t.empty()) {
      // For a channel without notes a zero count is all that is written, and the decoder reads no
      // further lists for it. Other events would be lost silently, so they are refused.
      if (t.hasOtherEvents()) throw SongError(name + " has program, bend or controller events but no notes");
      putU32(out, 0);
      continue;
    }
    // The order notes, programs, bends, controllers 1 to 7 is part of the format and must match
    // the reads in decodeSong.
    putList(
        out, t.notes, 2, [](const NoteEvent& e, int j) { return j ? e.velocity : e.note; }, (name + " note").c_str());
    putList(
        out, t.programs, 1, [](const ValueEvent& e, int) { return e.value; }, (name + " program").c_str());
    putList(
        out, t.bends, 2, [](const BendEvent& e, int j) { return j ? e.second : e.first; }, (name + " bend").c_str());
    for (int c = 0; c < SONG_CONTROLLERS; ++c) {
      putList(
          out, t.controllers[c], 1, [](const ValueEvent& e, int) { return e.value; },
          (name + " controller " + std::to_string(c + 1)).c_str());
    }
  }
  if (model.globals.size() > GLOBAL_LIMIT) throw SongError("the global block is over 16384 bytes");
  putU32(out, static_cast<uint32_t>(model.globals.size()));
  out.insert(out.end(), model.globals.begin(), model.globals.end());
  const std::vector<uint8_t> map = encodePatchMap(model);
  if (map.size() > PATCH_LIMIT) throw SongError("the patch map is over 1048576 bytes");
  putU32(out, static_cast<uint32_t>(map.size()));
  out.insert(out.end(), map.begin(), map.end());
  const std::vector<uint8_t> speech = encodeSpeechBlock(model);
  putU32(out, countOf(speech.size(), "speech bytes"));
  out.insert(out.end(), speech.begin(), speech.end());
  // Whatever followed the speech block when the song was decoded goes back at the end.
  out.insert(out.end(), model.trailing.begin(), model.trailing.end());
  return out;
}

// Everything is copied out of data, so the buffer may go once this returns. A failed read throws
// and no partial model gets out.
SongModel decodeSong(const uint8_t* data, size_t size) {
  Reader r{data, size};
  SongModel m;
  m.division = r.u32("division");
  m.songLength = r.u32("song length");
  const size_t tempoAt = r.pos;
  const uint32_t tempoCount = r.u32("tempo count");
  const uint64_t tempoBytes = static_cast<uint64_t>(tempoCount) * 10;
  if (tempoBytes > size - r.pos) r.fail("tempo count " + std::to_string(tempoCount) + " runs past the end", tempoAt);
  {
    const uint8_t* p = data + r.pos;
    const size_t n = tempoCount;
    uint64_t tick = 0;
    m.tempo.resize(n);
    for (size_t i = 0; i < n; ++i) {
      tick += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[n + i]) << 8 |
              static_cast<uint32_t>(p[2 * n + i]) << 16;
      m.tempo[i] = TempoEntry{tick, readU32(p + 3 * n + 4 * i), p[7 * n + i], p[8 * n + i], p[9 * n + i]};
    }
    r.pos += tempoBytes;
  }
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    Track& t = m.channels[ch];
    getList(
        r, t.notes, 2, [](NoteEvent& e, int j, uint8_t v) { (j ? e.velocity : e.note) = v; }, "note list");
    // A zero note count stands for the whole channel; the next four bytes already belong to the
    // next channel or to the global block.
    if (t.notes.empty()) continue;
    getList(
        r, t.programs, 1, [](ValueEvent& e, int, uint8_t v) { e.value = v; }, "program list");
    getList(
        r, t.bends, 2, [](BendEvent& e, int j, uint8_t v) { (j ? e.second : e.first) = v; }, "bend list");
    for (int c = 0; c < SONG_CONTROLLERS; ++c) {
      getList(
          r, t.controllers[c], 1, [](ValueEvent& e, int, uint8_t v) { e.value = v; }, "controller list");
    }
  }
  // Reads a length and copies that many bytes. A limit of 0 means none, leaving only the check
  // against the end of the data.
  auto block = [&](const char* what, uint32_t limit) {
    const size_t at = r.pos;
    const uint32_t n = r.u32(what);
    if (limit && n > limit)
      r.fail(std::string(what) + " of " + std::to_string(n) + " bytes is over " + std::to_string(limit), at);
    if (n > size - r.pos) r.fail(std::string(what) + " of " + std::to_string(n) + " bytes runs past the end", at);
    std::vector<uint8_t> bytes(data + r.pos, data + r.pos + n);
    r.pos += n;
    return bytes;
  };
  m.globals = block("global block", GLOBAL_LIMIT);
  std::vector<uint8_t> map = block("patch map", PATCH_LIMIT);
  if (!decodePatchMap(map, m.patches)) {
    // A refused map may have left some patches behind, and they must not stand beside the raw
    // bytes.
    m.patches.clear();
    m.patchMapRaw = std::move(map);
  }
  // An oversized speech block is no error: decodeSpeech refuses it, and it is carried along raw.
  std::vector<uint8_t> speech = block("speech block", 0);
  // An empty block means no texts and needs no raw copy, as the encoder writes an empty block for
  // an empty list.
  if (!speech.empty() && !decodeSpeech(speech, m.speechTexts)) {
    m.speechTexts.clear();
    m.speechRaw = std::move(speech);
  }
  m.trailing.assign(data + r.pos, data + size);
  return m;
}

}  // namespace ember::songlib
