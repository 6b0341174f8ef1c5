// The named fields of a patch (bytes 0..88) and of the global block (bytes 0..22): the path a
// song source gives each byte ("vcf1.cutoff", "volume"), the unit it belongs to, the values the
// format gives it a meaning for, its default and the names of a mode field's values.
//
// One table for every reader of the bytes: the source compiler and decompiler, `ember info`,
// and hosts that build controls from it (knobs, plugin parameters). patch_fields.cpp depends on
// nothing but the standard library, so a host may compile it without the rest of the song library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ember::songlib {

constexpr int PATCH_FIELD_COUNT = 89;  // patch bytes 0..88; byte 89 is the route count
constexpr int GLOBAL_FIELD_COUNT = 23;  // 22 bytes the engine reads and one spare
constexpr int ROUTE_DEST_COUNT = 88;  // a route's destination 0..87; 88 and above do nothing

struct FieldInfo {
  const char* path;  // "osc1.mode", or "pan" for a field outside any group
  const char* group;  // the unit: "osc1", "vcf2", "chorus", "comp"; "" for a field of its own
  const char* key;  // the path after the group: "mode"; equal to path without a group
  int byte;  // index in the patch or global block
  uint8_t min;  // the values with a meaning: min..max
  uint8_t max;
  uint8_t defaultValue;  // the neutral patch (a plain saw) and the usual global block
  std::span<const char* const> valueNames;  // valueNames[v] names value v; empty when none
  bool centred;  // 64 means none (a pan, a transpose, a detune, an amount)

  // The value a name stands for, or -1.
  int valueOf(std::string_view name) const;
  // The name of a value, or null when it has none.
  const char* nameOf(int value) const;
};

// Index = byte. patchFieldTable().size() == PATCH_FIELD_COUNT, globalFieldTable() likewise.
std::span<const FieldInfo> patchFieldTable();
std::span<const FieldInfo> globalFieldTable();

// A field by its path, or null.
const FieldInfo* findPatchField(std::string_view path);
const FieldInfo* findGlobalField(std::string_view path);

// Names of the modulation sources, by number (0 velocity, 1..7 cc1..cc7, 8 env1 .. 12 note;
// every number from 12 on reads the note).
std::span<const char* const> routeSourceNames();
// A route's amount: (amount - 64) / 64 of the source is added, so 0..127 is what it can mean.
constexpr uint8_t ROUTE_AMOUNT_MAX = 127;
constexpr uint8_t ROUTE_AMOUNT_NONE = 64;

// Names used in sources: patch field paths by byte index, modulation sources by number. Return
// null for a byte or source without a name.
const char* patchFieldName(int byte);
const char* routeSourceName(int source);

}  // namespace ember::songlib
