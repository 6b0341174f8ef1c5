// The song source reader's parts, shared by the readers of each section: diagnostics with
// their place in the text, value readers, positions and patterns. Internal to the song library.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "songlib/patch_fields.h"
#include "songlib/song_model.h"

namespace ember::songlib::source {

constexpr size_t GLOBAL_PARAM_BYTES_READ = 22;  // the engine reads this much of the global block

using Names = std::span<const char* const>;

int lookupName(Names n, const std::string& s);
std::string nameList(Names n);

// ---- Diagnostics and value readers -------------------------------------------------------

struct Ctx {
  std::string file;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  void error(const toml::source_region& at, const std::string& msg) {
    errors.push_back(file + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column) + ": " + msg);
  }
  void error(const toml::node& at, const std::string& msg) { error(at.source(), msg); }
  void warn(const toml::node& at, const std::string& msg) {
    const toml::source_region& r = at.source();
    warnings.push_back(file + ":" + std::to_string(r.begin.line) + ":" + std::to_string(r.begin.column) + ": " + msg);
  }

  std::optional<int64_t> integer(const toml::node& n, int64_t lo, int64_t hi, const std::string& what) {
    const auto v = n.value_exact<int64_t>();
    if (!v) {
      error(n, what + " must be an integer");
      return std::nullopt;
    }
    if (*v < lo || *v > hi) {
      error(n, what + " " + std::to_string(*v) + " is not " + std::to_string(lo) + ".." + std::to_string(hi));
      return std::nullopt;
    }
    return v;
  }

  // An integer lo..hi (a byte), or a name from the list.
  std::optional<uint8_t> byteValue(const toml::node& n, Names names, const std::string& what, int lo = 0,
                                   int hi = 255) {
    if (!names.empty() && n.is_string()) {
      const std::string s = *n.value<std::string>();
      const int v = lookupName(names, s);
      if (v < 0) {
        error(n, what + ": unknown name \"" + s + "\" (one of " + nameList(names) + ", or " + std::to_string(lo) +
                     ".." + std::to_string(hi) + ")");
        return std::nullopt;
      }
      return static_cast<uint8_t>(v);
    }
    const auto v = integer(n, lo, hi, what);
    if (!v) return std::nullopt;
    return static_cast<uint8_t>(*v);
  }

  std::optional<std::string> string(const toml::node& n, const std::string& what) {
    if (!n.is_string()) {
      error(n, what + " must be a string");
      return std::nullopt;
    }
    return *n.value<std::string>();
  }

  const toml::table* table(const toml::node& n, const std::string& what) {
    if (!n.is_table()) {
      error(n, what + " must be a table");
      return nullptr;
    }
    return n.as_table();
  }

  const toml::array* array(const toml::node& n, const std::string& what) {
    if (!n.is_array()) {
      error(n, what + " must be an array");
      return nullptr;
    }
    return n.as_array();
  }

  std::vector<uint8_t> bytes(const toml::node& n, const std::string& what) {
    std::vector<uint8_t> out;
    if (const toml::array* a = array(n, what)) {
      for (const toml::node& e : *a) {
        if (auto b = byteValue(e, {}, what + " byte")) out.push_back(*b);
      }
    }
    return out;
  }
};

// Reads a table of named fields into bytes: keys are top-level fields or groups of fields.
// `skip` lists keys handled by the caller.
void readFields(Ctx& ctx, const toml::table& t, std::span<const FieldInfo> fields, uint8_t* out,
                std::initializer_list<const char*> skip, const std::string& what);
void checkKeys(Ctx& ctx, const toml::table& t, std::initializer_list<const char*> allowed, const std::string& what);

// ---- Music -------------------------------------------------------------------------------

struct Timing {
  uint64_t beatTicks = 512;
  uint64_t barTicks = 2048;
  uint64_t beats = 4;  // beats a bar
};

// A position: ticks, or "bar:beat" / "bar:beat:tick" counted from 1:1:0.
std::optional<uint64_t> position(Ctx& ctx, const toml::node& n, const Timing& tm, const std::string& what);

// "c4" is note 60; sharps '#', flats 'b'; octaves -1..9.
std::optional<int> noteNumber(const std::string& s);

struct Step {
  std::vector<int> notes;  // empty: rest or hold
  int velocity = 0;
  bool hold = false;
};

struct Pattern {
  int bars = 1;
  int grid = 16;
  int gate = 100;  // percent of the written length that sounds
  bool trigger = false;  // note-ons only: for sounds whose envelope ends by itself
  std::vector<Step> steps;
  std::array<std::vector<int>, SONG_CONTROLLERS> cc;  // per step, -1 for none
  bool hasNotes = false;
};

std::optional<Pattern> readPattern(Ctx& ctx, const std::string& name, const toml::table& t);

struct Generated {
  std::vector<NoteEvent> notes;
  std::array<std::vector<ValueEvent>, SONG_CONTROLLERS> cc;
};

// Plays a pattern over bars [first, last] (1-based), repeating it; notes are cut at the end.
void playPattern(const Pattern& p, const Timing& tm, uint64_t first, uint64_t last, int transpose, Generated& g,
                 Ctx& ctx, const toml::node& at);

// A bar number or "first-last".
std::optional<std::pair<uint64_t, uint64_t>> barRange(Ctx& ctx, const toml::node& n);

// ---- Sections ------------------------------------------------------------------------------

// What the sections read before the channels hand to them.
struct Song {
  SongModel model;
  bool lengthGiven = false;
  Timing timing;
  std::map<std::string, int> programNames;
  std::map<std::string, Pattern> patterns;
  uint32_t patchCount = 0;  // programs the patch map holds
};

void readSongTable(Ctx& ctx, const toml::node& node, Song& s);  // [song]
void readTempo(Ctx& ctx, const toml::node& node, SongModel& m);  // [[tempo]]
// A signature that numerator and denominator can give; others are written as signature_bytes.
bool tempoSignatureIsMusical(const TempoEntry& te);
void readGlobals(Ctx& ctx, const toml::node& node, SongModel& m);  // [globals]
void readPatches(Ctx& ctx, const toml::node& node, SongModel& m, std::map<std::string, int>& names);  // [[patch]]
void readPatchMap(Ctx& ctx, const toml::node& node, SongModel& m);  // [patch_map]
void readSpeech(Ctx& ctx, const toml::node& node, SongModel& m);  // [speech]
void readTrailing(Ctx& ctx, const toml::node& node, SongModel& m);  // [trailing]
void readPatterns(Ctx& ctx, const toml::node& node, std::map<std::string, Pattern>& patterns);  // [patterns]
void readChannels(Ctx& ctx, const toml::node& node, Song& s);  // [[channel]]

// The tick of the last event of any list.
uint64_t lastTick(const SongModel& m);

}  // namespace ember::songlib::source
