// Song image loader: the trusted walk for the embedded image and the checked walk for images
// read from files, which proves every count, offset and record lies inside the buffer before the
// trusted walk indexes it.
#include "player/song.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "synth/synth.h"

namespace ember {

const char defaultSpeechText[2] = {' ', 0};

namespace {

constexpr uint32_t HEADER_BYTES = 12;
constexpr uint32_t TEMPO_ENTRY_BYTES = 10;

// Bytes per event of each list, in TrackList order (notes, program, bend, controllers 1..7).
constexpr uint32_t kEventBytes[TRACK_LIST_COUNT] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};
// The order in which the lists follow one another in a track.
constexpr int kStoredOrder[TRACK_LIST_COUNT] = {LIST_NOTES, LIST_PROGRAM, LIST_BEND, 3, 4, 5, 6, 7, 8, 9};

inline uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const char* listName(int list) {
  static const char* const names[TRACK_LIST_COUNT] = {"note",         "program",      "bend",         "controller 1",
                                                      "controller 2", "controller 3", "controller 4", "controller 5",
                                                      "controller 6", "controller 7"};
  return names[list];
}

// Fills the speech slots from a table of size bytes at table (the count field). Every slot the
// table does not fill is cleared to null on every load, so no text of an earlier song survives;
// the speech synthesizer reads a null slot as an empty text. A count above the slot count is
// capped (the checked parser rejects it before this point).
void fillSpeechSlots(SongIndex& index, const uint8_t* block, uint32_t size) {
  for (int i = 0; i < SONG_SPEECH_SLOTS; ++i) index.speechSlots[i] = nullptr;
  if (size == 0 || size >= SPEECH_BLOCK_LIMIT) {
    index.speechTable = nullptr;
    for (int i = 0; i < SONG_SPEECH_SLOTS; ++i) index.speechSlots[i] = defaultSpeechText;
    return;
  }
  index.speechTable = block;
  uint32_t textCount = readU32(block);
  if (textCount > static_cast<uint32_t>(SONG_SPEECH_SLOTS)) textCount = SONG_SPEECH_SLOTS;
  for (uint32_t i = 0; i < textCount; ++i) {
    index.speechSlots[i] = reinterpret_cast<const char*>(block + readU32(block + 4 + 4 * i));
  }
}

// Bounds-checked reading for songParseChecked. All positions are 64-bit so that no count times
// event size can wrap.
struct Checker {
  const uint8_t* image;
  uint64_t size;
  std::string& error;

  bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    error = buf;
    return false;
  }

  // The u32 at pos, or a failure naming what was being read.
  bool u32(uint64_t pos, const char* what, uint32_t& value) {
    if (pos + 4 > size) {
      return fail("%s at byte %llu runs past the end of the image (%llu bytes)", what,
                  static_cast<unsigned long long>(pos), static_cast<unsigned long long>(size));
    }
    value = readU32(image + pos);
    return true;
  }

  bool span(uint64_t pos, uint64_t bytes, const char* what) {
    if (pos + bytes > size) {
      return fail("%s of %llu bytes at byte %llu runs past the end of the image (%llu bytes)", what,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(pos),
                  static_cast<unsigned long long>(size));
    }
    return true;
  }
};

// Accepted patch map: at least one patch. The first offset gives the patch count (offset / 4),
// so it must be a nonzero multiple of 4 inside the map; every offset points at or after the end
// of the table; every record (90 bytes, then 3 bytes per route) ends inside the map. Records may
// share bytes or follow in any order.
bool checkPatchMap(Checker& c, uint64_t mapPos, uint32_t mapSize, uint32_t& patchCount) {
  const uint8_t* map = c.image + mapPos;
  if (mapSize < 4) {
    return c.fail("patch map at byte %llu holds %u bytes, too few for one patch offset",
                  static_cast<unsigned long long>(mapPos), mapSize);
  }
  uint32_t first = readU32(map);
  if (first == 0 || first % 4 != 0 || first > mapSize) {
    return c.fail("patch map at byte %llu: first offset %u is not a nonzero multiple of 4 within the map (%u bytes)",
                  static_cast<unsigned long long>(mapPos), first, mapSize);
  }
  patchCount = first / 4;
  for (uint32_t i = 0; i < patchCount; ++i) {
    uint64_t at = mapPos + 4 * static_cast<uint64_t>(i);
    uint32_t offset = readU32(map + 4 * i);
    if (offset < first || static_cast<uint64_t>(offset) + PATCH_HEADER_BYTES > mapSize) {
      return c.fail("patch %u: offset %u at byte %llu points outside the patch records (map of %u bytes, table of %u)",
                    i, offset, static_cast<unsigned long long>(at), mapSize, first);
    }
    uint32_t routes = map[offset + PATCH_ROUTE_COUNT];
    uint64_t end = static_cast<uint64_t>(offset) + PATCH_HEADER_BYTES + PATCH_ROUTE_BYTES * routes;
    if (end > mapSize) {
      return c.fail("patch %u at byte %llu: %u routes run past the end of the patch map (%u bytes)", i,
                    static_cast<unsigned long long>(mapPos) + offset, routes, mapSize);
    }
  }
  return true;
}

bool checkSpeechTable(Checker& c, uint64_t pos, uint32_t size) {
  if (size < 4) {
    return c.fail("speech table at byte %llu holds %u bytes, too few for its text count",
                  static_cast<unsigned long long>(pos), size);
  }
  const uint8_t* table = c.image + pos;
  uint32_t count = readU32(table);
  if (count > static_cast<uint32_t>(SONG_SPEECH_SLOTS)) {
    return c.fail("speech table at byte %llu: %u texts, more than the %d slots", static_cast<unsigned long long>(pos),
                  count, SONG_SPEECH_SLOTS);
  }
  if (4 + 4 * static_cast<uint64_t>(count) > size) {
    return c.fail("speech table at byte %llu: offsets of %u texts run past the table (%u bytes)",
                  static_cast<unsigned long long>(pos), count, size);
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = readU32(table + 4 + 4 * i);
    uint64_t at = pos + 4 + 4 * static_cast<uint64_t>(i);
    if (offset >= size) {
      return c.fail("speech text %u: offset %u at byte %llu points past the table (%u bytes)", i, offset,
                    static_cast<unsigned long long>(at), size);
    }
    if (std::memchr(table + offset, 0, size - offset) == nullptr) {
      return c.fail("speech text %u at byte %llu has no terminating zero inside the table", i,
                    static_cast<unsigned long long>(pos) + offset);
    }
  }
  return true;
}

// The engine reads a program as its byte AND 0x7F and indexes the patch table with it.
bool checkPrograms(Checker& c, const uint64_t* programPos, const uint32_t* programCount, uint32_t patchCount) {
  for (int ch = 0; ch < 16; ++ch) {
    uint32_t count = programCount[ch];
    uint64_t plane = programPos[ch] + 3 * static_cast<uint64_t>(count);
    uint8_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
      value = static_cast<uint8_t>(value + c.image[plane + i]);
      uint32_t program = value & 0x7Fu;
      if (program >= patchCount) {
        return c.fail("channel %d: program %u (event %u, byte %llu) is beyond the %u patches", ch, program, i,
                      static_cast<unsigned long long>(plane) + i, patchCount);
      }
    }
  }
  return true;
}

}  // namespace

int songParse(SongIndex& index, const uint8_t* image) {
  const uint8_t* p = image;
  index.division = readU32(p);
  index.divisionScaled = index.division * 10000u;
  index.songLength = readU32(p + 4);
  index.tempoCount = readU32(p + 8);
  index.tempoMap = p + HEADER_BYTES;
  p += HEADER_BYTES + TEMPO_ENTRY_BYTES * index.tempoCount;

  for (int ch = 0; ch < 16; ++ch) {
    TrackIndex& t = index.tracks[ch];
    t = TrackIndex{};
    for (int k = 0; k < TRACK_LIST_COUNT; ++k) {
      int list = kStoredOrder[k];
      t.count[list] = readU32(p);
      p += 4;
      if (list == LIST_NOTES && t.count[list] == 0) break;  // an empty channel is its count alone
      t.list[list] = p;
      p += kEventBytes[list] * t.count[list];
    }
  }

  uint32_t globalSize = readU32(p);
  if (globalSize > GLOBAL_BLOCK_MAX) return 0;
  index.globalParamsData = p + 4;
  p += 4 + globalSize;

  uint32_t patchSize = readU32(p);
  if (patchSize > PATCH_MAP_MAX) return 0;
  index.patchMapData = p + 4;
  p += 4 + patchSize;

  uint32_t speechSize = readU32(p);
  fillSpeechSlots(index, p + 4, speechSize);
  return 1;
}

bool songParseChecked(SongIndex& index, const uint8_t* image, size_t size, std::string& error) {
  Checker c{image, size, error};
  uint32_t division = 0, songLength = 0, tempoCount = 0;
  if (!c.u32(0, "division", division) || !c.u32(4, "song length", songLength) || !c.u32(8, "tempo count", tempoCount)) {
    return false;
  }
  // The step length divides by division x 10000 (32 bits) and the timeline by division.
  if (division * 10000u == 0) {
    return c.fail("division %u at byte 0 leaves no ticks to time (division x 10000 is 0 in 32 bits)", division);
  }
  uint64_t pos = HEADER_BYTES;
  if (!c.span(pos, TEMPO_ENTRY_BYTES * static_cast<uint64_t>(tempoCount), "tempo map")) return false;
  pos += TEMPO_ENTRY_BYTES * static_cast<uint64_t>(tempoCount);

  uint64_t programPos[16] = {};
  uint32_t programCount[16] = {};
  for (int ch = 0; ch < 16; ++ch) {
    for (int k = 0; k < TRACK_LIST_COUNT; ++k) {
      int list = kStoredOrder[k];
      char what[64];
      std::snprintf(what, sizeof what, "channel %d %s count", ch, listName(list));
      uint32_t count = 0;
      if (!c.u32(pos, what, count)) return false;
      pos += 4;
      if (list == LIST_NOTES && count == 0) break;
      std::snprintf(what, sizeof what, "channel %d %s list", ch, listName(list));
      uint64_t bytes = kEventBytes[list] * static_cast<uint64_t>(count);
      if (!c.span(pos, bytes, what)) return false;
      if (list == LIST_PROGRAM) {
        programPos[ch] = pos;
        programCount[ch] = count;
      }
      pos += bytes;
    }
  }

  uint32_t globalSize = 0;
  if (!c.u32(pos, "global parameter block size", globalSize)) return false;
  if (globalSize > GLOBAL_BLOCK_MAX) {
    return c.fail("global parameter block of %u bytes at byte %llu is over its limit of %u", globalSize,
                  static_cast<unsigned long long>(pos), GLOBAL_BLOCK_MAX);
  }
  // The engine reads the first GLOBAL_PARAM_COUNT bytes of the block whatever its size.
  if (globalSize < static_cast<uint32_t>(GLOBAL_PARAM_COUNT)) {
    return c.fail("global parameter block of %u bytes at byte %llu is shorter than the %d bytes the engine reads",
                  globalSize, static_cast<unsigned long long>(pos), GLOBAL_PARAM_COUNT);
  }
  pos += 4;
  if (!c.span(pos, globalSize, "global parameter block")) return false;
  pos += globalSize;

  uint32_t patchSize = 0;
  if (!c.u32(pos, "patch map size", patchSize)) return false;
  if (patchSize > PATCH_MAP_MAX) {
    return c.fail("patch map of %u bytes at byte %llu is over its limit of %u", patchSize,
                  static_cast<unsigned long long>(pos), PATCH_MAP_MAX);
  }
  pos += 4;
  if (!c.span(pos, patchSize, "patch map")) return false;
  uint32_t patchCount = 0;
  if (!checkPatchMap(c, pos, patchSize, patchCount)) return false;
  pos += patchSize;

  // Every block must be present in the file, the speech block too, even when its size marks it
  // unused (0, or SPEECH_BLOCK_LIMIT and more). Bytes after the speech block are ignored.
  uint32_t speechSize = 0;
  if (!c.u32(pos, "speech table size", speechSize)) return false;
  pos += 4;
  if (!c.span(pos, speechSize, "speech table")) return false;
  if (speechSize != 0 && speechSize < SPEECH_BLOCK_LIMIT && !checkSpeechTable(c, pos, speechSize)) return false;

  if (!checkPrograms(c, programPos, programCount, patchCount)) return false;

  error.clear();
  return songParse(index, image) == 1;
}

}  // namespace ember
