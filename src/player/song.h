// Song image loader: walks the byte-coded image once and records where each part starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ember {

constexpr int TRACK_LIST_COUNT = 10;          // notes, program, bend, controllers 1..7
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
// Returns 1 when accepted, 0 when a block is over its limit.
int songParse(SongIndex& index, const uint8_t* image);

// Images from outside: parsed with their length known. Every count, offset, block size,
// patch map offset, patch record and program number is checked; nothing outside the buffer is
// read. On rejection returns false and describes the problem and its byte offset in error.
bool songParseChecked(SongIndex& index, const uint8_t* image, size_t size, std::string& error);

}  // namespace ember
