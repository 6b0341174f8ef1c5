// Song model: a song image as plain lists (absolute ticks, absolute values), with the exact
// encoder to the planar, difference-coded image and the decoder back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/patch_layout.h"

namespace ember::songlib {

constexpr int SONG_CHANNELS = 16;
constexpr int SONG_CONTROLLERS = 7;  // controller numbers 1..7
constexpr uint64_t TICK_DIFF_MAX = 0xFFFFFF;  // tick differences are stored in 24 bits
constexpr int PATCH_FIXED_BYTES = PATCH_ROUTE_COUNT;  // patch bytes 0..88; then the route count
constexpr int PATCH_ROUTE_MAX = 255;
constexpr size_t GLOBALS_SIZE = 23;  // the usual global block: 22 read bytes and one spare

// Thrown when a model cannot be written as an image, or bytes cannot be read as one.
struct SongError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ticks are absolute; within a list they never decrease, and each step fits in 24 bits.
// Ticks are 64-bit so that any image's sums are exact.
struct TempoEntry {
  uint64_t tick = 0;
  uint32_t usPerQuarter = 500000;
  uint8_t numerator = 4;
  uint8_t denominator = 4;  // note value: 4 quarter, 8 eighth
  uint8_t third = 8;  // carried, not played
};

struct NoteEvent {
  uint64_t tick;
  uint8_t note;
  uint8_t velocity;  // 0: note-off
};

// A program or controller event.
struct ValueEvent {
  uint64_t tick;
  uint8_t value;
};

// A pitch bend: the two data bytes as the event stream carries them (first, then second).
struct BendEvent {
  uint64_t tick;
  uint8_t first;
  uint8_t second;
};

struct Track {
  std::vector<NoteEvent> notes;
  std::vector<ValueEvent> programs;
  std::vector<BendEvent> bends;
  std::array<std::vector<ValueEvent>, SONG_CONTROLLERS> controllers;  // [n-1] is controller n

  // An image stores a channel without notes as a bare zero count: no other list survives.
  bool empty() const { return notes.empty(); }
  bool hasOtherEvents() const;
};

struct PatchRoute {
  uint8_t source;
  uint8_t amount;  // 64 = none
  uint8_t dest;  // parameter index 0..87; 88 and above do nothing
};

struct Patch {
  std::array<uint8_t, PATCH_FIXED_BYTES> bytes{};  // pan .. maxPoly
  std::vector<PatchRoute> routes;
  size_t size() const { return PATCH_FIXED_BYTES + 1 + 3 * routes.size(); }
};

struct SongModel {
  uint32_t division = 128;  // ticks per quarter note
  uint32_t songLength = 0;  // ticks
  std::vector<TempoEntry> tempo;
  std::array<Track, SONG_CHANNELS> channels;
  std::vector<uint8_t> globals;  // the global parameter block, as stored
  std::vector<Patch> patches;  // program n is patches[n]
  std::vector<std::string> speechTexts;
  // Exact block bytes, used instead of patches / speechTexts when set: for images whose blocks
  // are not in the layout the encoder writes (shared or reordered patches, gaps, a speech block
  // that the loader ignores, an empty table).
  std::optional<std::vector<uint8_t>> patchMapRaw;
  std::optional<std::vector<uint8_t>> speechRaw;
  std::vector<uint8_t> trailing;  // bytes after the speech block (never read by the player)
  // Kept with the song but not part of the image.
  std::string title;
  std::string author;
  std::vector<std::string> patchNames;  // the source's patch names by program ("" for none), when known

  // Builders for tests and tools. Events are inserted in tick order; at one tick a note-off
  // goes before any note-on, otherwise later insertions follow earlier ones.
  void addNote(int ch, uint64_t tick, int note, int velocity, uint64_t length);
  void addNoteEvent(int ch, uint64_t tick, int note, int velocity);
  void addProgram(int ch, uint64_t tick, int program);
  void addBend(int ch, uint64_t tick, int first, int second);
  void addController(int ch, uint64_t tick, int number, int value);  // number 1..7
  void addTempo(uint64_t tick, uint32_t usPerQuarter, int numerator = 4, int denominator = 4, int third = 8);
  size_t noteEventCount() const;
};

// The 23 global bytes and a neutral patch, for building small songs.
std::vector<uint8_t> defaultGlobals();
Patch defaultPatch();

// A small valid song: one tempo entry, default globals, one default patch, no notes.
SongModel makeSong(uint32_t division = 128, uint32_t usPerQuarter = 500000);

// Writes the image. Throws SongError for a model that no image can hold: a tick step that goes
// back or exceeds 24 bits, a channel with events but no notes, a block over the loader's limit,
// a patch with more than 255 routes, a speech text with a zero byte.
std::vector<uint8_t> encodeSong(const SongModel& model);

// Reads an image of known size. Every count is checked against the size, so nothing outside the
// bytes is read; the blocks must be within the loader's limits. Patch maps and speech tables not
// in the encoder's layout come back raw, so encodeSong(decodeSong(b)) == b for every image this
// accepts. Throws SongError with the byte offset of the problem.
SongModel decodeSong(const uint8_t* data, size_t size);
inline SongModel decodeSong(const std::vector<uint8_t>& bytes) { return decodeSong(bytes.data(), bytes.size()); }

// The patch map and speech block bytes as the encoder writes them.
std::vector<uint8_t> encodePatchMap(const SongModel& model);
std::vector<uint8_t> encodeSpeechBlock(const SongModel& model);

}  // namespace ember::songlib
