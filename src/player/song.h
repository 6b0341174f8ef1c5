// Song image loader: walks the byte-coded image once and records where each part starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ember {

constexpr int TRACK_LIST_COUNT = 10;  // notes, program, bend, controllers 1..7
constexpr uint32_t GLOBAL_BLOCK_MAX = 16384;
constexpr uint32_t PATCH_MAP_MAX = 1048576;
constexpr uint32_t SPEECH_BLOCK_LIMIT = 8192;  // a speech block is used only below this size
constexpr int SONG_SPEECH_SLOTS = 256;

// Which list of a track: note, program, bend, then controllers 1..7.
enum TrackList : int { LIST_NOTES = 0, LIST_PROGRAM = 1, LIST_BEND = 2, LIST_CONTROLLER1 = 3 };

struct TrackIndex {
  uint32_t count[TRACK_LIST_COUNT];
  const uint8_t* list[TRACK_LIST_COUNT];
};

struct SongIndex {
  const uint8_t* patchMapData;
  const uint8_t* globalParamsData;
  uint32_t division;
  uint32_t divisionScaled;  // division x 10000
  uint32_t songLength;
  const uint8_t* tempoMap;
  uint32_t tempoCount;
  TrackIndex tracks[16];
  const uint8_t* speechTable;
  const char* speechSlots[SONG_SPEECH_SLOTS];
};

extern const char defaultSpeechText[2];

// Trusted images (the embedded song): no length is known and every count is believed.
// Returns 1 when accepted, 0 when a block is over its limit. Every load clears the speech slots
// that the table does not fill (null: an empty text); a text count above 256 is capped.
int songParse(SongIndex& index, const uint8_t* image);

// Images from outside: parsed with their length known. Every count, offset, block size,
// patch map offset, patch record and program number is checked; nothing outside the buffer is
// read. On rejection returns false, leaves index untouched and describes the problem and its
// byte offset in error. Accepted, beyond the block limits:
// - division x 10000 is not 0 in 32 bits (the step length and the timeline divide by it);
// - every list and block lies inside the image, the speech block too whatever its size; bytes
//   after the speech block are ignored;
// - the global block holds at least the 22 bytes the engine reads;
// - the patch map holds at least one patch: its first offset is a nonzero multiple of 4 inside
//   the map and gives the patch count (offset / 4); every offset points at or after the end of
//   the table, and every record (90 bytes and 3 per route) ends inside the map;
// - a used speech table (1 to 8191 bytes) holds at most 256 texts, its offset table fits, and
//   every text starts and ends (with its zero) inside the block;
// - every program event, as the engine reads it (running value AND 0x7F), names a patch.
bool songParseChecked(SongIndex& index, const uint8_t* image, size_t size, std::string& error);

}  // namespace ember
