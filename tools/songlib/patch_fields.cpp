// The named fields of a patch and of the global block; see patch_fields.h.
#include "songlib/patch_fields.h"

#include <algorithm>
#include <array>

namespace ember::songlib {

namespace {

// Describes the bytes of a patch and of the global block as two constant tables. The rows are
// written in byte order, and build turns them at compile time into FieldInfo arrays in which a
// row's position becomes its byte number. The lookups search or index these arrays and hand out
// pointers and spans into them, so callers own nothing and results stay valid for the whole run.
// Names of values work the same way: the position in a name list is the value stored in the byte,
// so reordering rows or names changes what existing songs mean.
constexpr const char* OSC_MODES[] = {"off", "trisaw", "pulse", "sine", "noise", "fmsine", "auxa", "auxb"};
constexpr const char* VCF_MODES[] = {"off", "low", "band", "high", "notch", "peak", "ladderlow", "ladderhigh"};
// The filter names appear here four places later than in VCF_MODES: "low" is 5 here and 1 there,
// so numbers cannot be carried from one list to the other. The twelve names cover 0..11, while the
// rows that use them allow up to 15.
constexpr const char* DIST_MODES[] = {"off",  "overdrive", "clip",  "crush", "hold",      "low",
                                      "band", "high",      "notch", "peak",  "ladderlow", "ladderhigh"};
// Five names for rows that allow 0..7, so 5..7 are in range but have no name.
constexpr const char* LFO_MODES[] = {"saw", "triangle", "pulse", "sine", "samplehold"};
constexpr const char* LFO_POLARITY[] = {"positive", "negative", "bipolar"};
// Names 0..2 only. The filter_routing row keeps the full range 0..127, so a reader must expect
// values without a name.
constexpr const char* ROUTING[] = {"single", "serial", "parallel"};
constexpr const char* RETRIGGER[] = {"none", "phase", "full"};
// Shared by the patch and the global compressor, so a change here shows in both tables.
constexpr const char* COMP_MODES[] = {"off", "peak", "rms"};
constexpr const char* COMP_STEREO[] = {"linked", "independent"};
// The position is the source number in a route: "cc1" is 1, "env1" is 8 and "note" is 12.
constexpr const char* SOURCES[] = {"velocity", "cc1",  "cc2",  "cc3",  "cc4",  "cc5", "cc6",
                                   "cc7",      "env1", "env2", "lfo1", "lfo2", "note"};

using Names = std::span<const char* const>;

// One row: path, group, key, range, default, names, centred. The byte is the row's place.
struct Row {
  const char* path;
  const char* group;
  const char* key;
  // Rows are filled by position, so the order min, max, def matters: max_poly is written 1, 127,
  // 8, meaning at least one voice and eight by default.
  uint8_t min, max, def;
  Names names;
  bool centred;
};

// A field outside any group: the path serves as the key too, and the group is an empty string, not
// null.
constexpr Row plain(const char* path, uint8_t def, bool centred = false) {
  return {path, "", path, 0, 127, def, {}, centred};
}
// The path has to be spelled as the group, a dot and the key, as in "osc1.ring". Lookups compare
// the path alone, while group and key are handed on as given.
constexpr Row in(const char* group, const char* path, const char* key, uint8_t def, bool centred = false) {
  return {path, group, key, 0, 127, def, {}, centred};
}
// The highest value is passed apart from the names because the two need not agree: the distortion
// rows pass 15 with twelve names.
constexpr Row mode(const char* group, const char* path, const char* key, uint8_t max, uint8_t def, Names names) {
  return {path, group, key, 0, max, def, names, false};
}

// The neutral patch: one saw oscillator, filters and distortions off, full sustain, volume 100,
// no sends, the chorus dry and the compressor bypassed, eight voices.
constexpr Row PATCH_ROWS[PATCH_FIELD_COUNT] = {
    plain("pan", 64, true),
    plain("transpose", 64, true),
#define EMBER_OSC(n, defMode, defGain)                                                                        \
  mode("osc" #n, "osc" #n ".mode", "mode", 7, defMode, OSC_MODES), in("osc" #n, "osc" #n ".ring", "ring", 0), \
      in("osc" #n, "osc" #n ".transpose", "transpose", 64, true),                                             \
      in("osc" #n, "osc" #n ".detune", "detune", 64, true), in("osc" #n, "osc" #n ".color", "color", 64),     \
      in("osc" #n, "osc" #n ".gain", "gain", defGain)
    EMBER_OSC(1, 1, 100),
    EMBER_OSC(2, 0, 0),
    EMBER_OSC(3, 0, 0),
#undef EMBER_OSC
#define EMBER_VCF(n)                                                                                          \
  mode("vcf" #n, "vcf" #n ".mode", "mode", 7, 0, VCF_MODES), in("vcf" #n, "vcf" #n ".cutoff", "cutoff", 127), \
      in("vcf" #n, "vcf" #n ".resonance", "resonance", 0)
    EMBER_VCF(1),
    EMBER_VCF(2),
#undef EMBER_VCF
    {"filter_routing", "", "filter_routing", 0, 127, 0, ROUTING, false},
    plain("filter_balance", 64, true),
    mode("dist", "dist.mode", "mode", 15, 0, DIST_MODES),
    in("dist", "dist.drive", "drive", 0),
    in("dist", "dist.a", "a", 64),
    in("dist", "dist.b", "b", 64),
#define EMBER_ENV(n)                                                                                         \
  in("env" #n, "env" #n ".attack", "attack", 0), in("env" #n, "env" #n ".decay", "decay", 64),               \
      in("env" #n, "env" #n ".sustain", "sustain", 127), in("env" #n, "env" #n ".slope", "slope", 64, true), \
      in("env" #n, "env" #n ".release", "release", 32), in("env" #n, "env" #n ".gain", "gain", 127)
    EMBER_ENV(1),
    EMBER_ENV(2),
#undef EMBER_ENV
#define EMBER_LFO(n)                                                                                            \
  mode("lfo" #n, "lfo" #n ".mode", "mode", 7, 0, LFO_MODES), in("lfo" #n, "lfo" #n ".key_sync", "key_sync", 0), \
      in("lfo" #n, "lfo" #n ".one_shot", "one_shot", 0), in("lfo" #n, "lfo" #n ".rate", "rate", 64),            \
      in("lfo" #n, "lfo" #n ".phase", "phase", 0),                                                              \
      mode("lfo" #n, "lfo" #n ".polarity", "polarity", 2, 0, LFO_POLARITY),                                     \
      in("lfo" #n, "lfo" #n ".amount", "amount", 0)
    EMBER_LFO(1),
    EMBER_LFO(2),
#undef EMBER_LFO
    {"retrigger", "", "retrigger", 0, 127, 0, RETRIGGER, false},
    plain("volume", 100),
    plain("link_in_a", 0),
    plain("link_in_b", 0),
    plain("link_out_a", 0),
    plain("link_out_b", 0),
    plain("reverb_send", 0),
    plain("delay_send", 0),
    plain("fx_order", 0),
    plain("boost", 0),
    mode("chan_dist", "chan_dist.mode", "mode", 15, 0, DIST_MODES),
    in("chan_dist", "chan_dist.drive", "drive", 0),
    in("chan_dist", "chan_dist.a", "a", 64),
    in("chan_dist", "chan_dist.b", "b", 64),
    in("chorus", "chorus.mix", "mix", 64, true),
    in("chorus", "chorus.feedback", "feedback", 64, true),
    in("chorus", "chorus.length_l", "length_l", 0),
    in("chorus", "chorus.length_r", "length_r", 0),
    in("chorus", "chorus.mod_rate", "mod_rate", 0),
    in("chorus", "chorus.mod_depth", "mod_depth", 0),
    in("chorus", "chorus.mod_phase", "mod_phase", 64, true),
    {"comp.mode", "comp", "mode", 0, 127, 0, COMP_MODES, false},
    {"comp.stereo", "comp", "stereo", 0, 127, 0, COMP_STEREO, false},
    in("comp", "comp.auto_gain", "auto_gain", 0),
    in("comp", "comp.lookahead", "lookahead", 0),
    in("comp", "comp.threshold", "threshold", 127),
    in("comp", "comp.ratio", "ratio", 64),
    in("comp", "comp.attack", "attack", 0),
    in("comp", "comp.release", "release", 0),
    in("comp", "comp.out_gain", "out_gain", 64, true),
    {"max_poly", "", "max_poly", 1, 127, 8, {}, false},
};

// The usual global block: a medium room, a short stereo delay, the high cut at 121, the master
// compressor bypassed.
constexpr Row GLOBAL_ROWS[GLOBAL_FIELD_COUNT] = {
    in("reverb", "reverb.size", "size", 42),
    in("reverb", "reverb.bright", "bright", 112),
    in("reverb", "reverb.low_cut", "low_cut", 32),
    in("reverb", "reverb.gain", "gain", 63),
    in("delay", "delay.mix", "mix", 100, true),
    in("delay", "delay.feedback", "feedback", 80, true),
    in("delay", "delay.length_l", "length_l", 62),
    in("delay", "delay.length_r", "length_r", 66),
    in("delay", "delay.mod_rate", "mod_rate", 0),
    in("delay", "delay.mod_depth", "mod_depth", 0),
    in("delay", "delay.mod_phase", "mod_phase", 64, true),
    plain("low_cut", 0),
    plain("high_cut", 121),
    {"comp.mode", "comp", "mode", 0, 127, 0, COMP_MODES, false},
    {"comp.stereo", "comp", "stereo", 0, 127, 0, COMP_STEREO, false},
    in("comp", "comp.auto_gain", "auto_gain", 1),
    in("comp", "comp.lookahead", "lookahead", 2),
    in("comp", "comp.threshold", "threshold", 90),
    in("comp", "comp.ratio", "ratio", 32),
    in("comp", "comp.attack", "attack", 20),
    in("comp", "comp.release", "release", 64),
    in("comp", "comp.out_gain", "out_gain", 64, true),
    {"spare", "", "spare", 0, 255, 0, {}, false},  // not read by the engine: any byte
};

// N comes from the row array, so both tables have the same size. A surplus row does not compile,
// but a row removed without lowering the count leaves a last entry with a null path, which find
// cannot compare.
template <size_t N>
constexpr std::array<FieldInfo, N> build(const Row (&rows)[N]) {
  std::array<FieldInfo, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const Row& r = rows[i];
    // The loop index becomes the byte: after pan, transpose and the six rows of osc1, osc2.mode is
    // the ninth row and gets byte 8.
    out[i] = FieldInfo{r.path, r.group, r.key, static_cast<int>(i), r.min, r.max, r.def, r.names, r.centred};
  }
  return out;
}

// Being compile-time constants, both arrays are ready before any static initialiser runs, in
// whatever order files are initialised.
constexpr std::array<FieldInfo, PATCH_FIELD_COUNT> PATCH_FIELDS = build(PATCH_ROWS);
constexpr std::array<FieldInfo, GLOBAL_FIELD_COUNT> GLOBAL_FIELDS = build(GLOBAL_ROWS);

// A linear search by exact text. The result points into the static array behind the span, so it
// outlives the span itself.
const FieldInfo* find(std::span<const FieldInfo> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(), [&](const FieldInfo& f) { return path == f.path; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

// Matches exactly, case included. For dist.mode "low" gives 5; a field without names gives -1 for
// any text, as the loop has nothing to visit.
int FieldInfo::valueOf(std::string_view name) const {
  for (size_t i = 0; i < valueNames.size(); ++i) {
    if (name == valueNames[i]) return static_cast<int>(i);
  }
  return -1;
}

// The limit is the number of names, not the field's max, so dist.mode 12 gives null although it is
// within range.
const char* FieldInfo::nameOf(int value) const {
  return value >= 0 && static_cast<size_t>(value) < valueNames.size() ? valueNames[static_cast<size_t>(value)]
                                                                      : nullptr;
}

std::span<const FieldInfo> patchFieldTable() { return PATCH_FIELDS; }
std::span<const FieldInfo> globalFieldTable() { return GLOBAL_FIELDS; }
// The two searches must not be mixed, since some paths exist in both tables: comp.mode is byte 79
// of a patch but byte 13 of the global block.
const FieldInfo* findPatchField(std::string_view path) { return find(PATCH_FIELDS, path); }
const FieldInfo* findGlobalField(std::string_view path) { return find(GLOBAL_FIELDS, path); }
std::span<const char* const> routeSourceNames() { return SOURCES; }

// Byte 89, the route count, is past the table and gives null.
const char* patchFieldName(int byte) {
  return byte >= 0 && byte < PATCH_FIELD_COUNT ? PATCH_FIELDS[static_cast<size_t>(byte)].path : nullptr;
}

// Source 12 gives "note" while 13 and above give null, even though those numbers read the note as
// well.
const char* routeSourceName(int source) {
  return source >= 0 && static_cast<size_t>(source) < std::size(SOURCES) ? SOURCES[source] : nullptr;
}

}  // namespace ember::songlib
