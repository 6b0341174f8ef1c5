// The public field table: one row per byte in byte order, defaults that make the neutral patch
// and the usual global block, ranges that hold their defaults and their named values.
#include "songlib/patch_fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "songlib/song_model.h"
#include "synth/patch_layout.h"

namespace ember::songlib {
namespace {

// Checks the patch and global field tables against literal expectations and against the engine's
// layout constants. The first test establishes that a row's index is its byte number and that
// paths are unique, which the later lookups by path rely on. The next two pin the default bytes
// and a sample of paths, ranges and value names. The last one compares bytes with sums of layout
// constants, so renumbering on one side alone makes it fail.
TEST(PatchFields, RowsAreInByteOrderWithUniquePathsAndConsistentRanges) {
  for (auto table : {patchFieldTable(), globalFieldTable()}) {
    std::set<std::string> paths;
    for (size_t i = 0; i < table.size(); ++i) {
      const FieldInfo& f = table[i];
      SCOPED_TRACE(f.path);
      EXPECT_EQ(f.byte, static_cast<int>(i));
      // insert returns false in .second for a path already in the set, so a duplicate fails here.
      // The set is made anew for each table, so a patch field and a global field may share a path.
      EXPECT_TRUE(paths.insert(f.path).second);
      const std::string group = f.group;
      // A grouped field's path is group, dot, key, as in "osc1.mode"; a field with an empty group,
      // such as "pan", has its key alone as its path.
      EXPECT_EQ(std::string(f.path), group.empty() ? std::string(f.key) : group + "." + f.key);
      EXPECT_LE(f.min, f.defaultValue);
      EXPECT_LE(f.defaultValue, f.max);
      // Values count from 0, so max + 1 names is the most that fit: osc1.mode with max 7 can have
      // up to eight. The maximum is widened to size_t before the 1 is added, so 255 gives 256.
      EXPECT_LE(f.valueNames.size(), size_t{f.max} + 1);  // every name is a value the field can hold
    }
  }
  EXPECT_EQ(patchFieldTable().size(), size_t{PATCH_FIELD_COUNT});
  EXPECT_EQ(globalFieldTable().size(), size_t{GLOBAL_FIELD_COUNT});
}

TEST(PatchFields, DefaultsAreTheNeutralPatchAndTheUsualGlobals) {
  // Indexed by byte: entry 2 is osc1.mode at 1, entry 59 is volume at 100 and the last, entry 88,
  // is max_poly at 8. A new field needs its value inserted at its own place, since a shorter list
  // would be filled up with zeros.
  const uint8_t neutral[PATCH_FIELD_COUNT] = {
      64, 64,  1,  0,  64, 64, 64, 100, 0,  0,  64, 64,  64, 0,   0,   0,  64, 64,  64, 0,  0,   127, 0,
      0,  127, 0,  0,  64, 0,  0,  64,  64, 0,  64, 127, 64, 32,  127, 0,  64, 127, 64, 32, 127, 0,   0,
      0,  64,  0,  0,  0,  0,  0,  0,   64, 0,  0,  0,   0,  100, 0,   0,  0,  0,   0,  0,  0,   0,   0,
      0,  64,  64, 64, 64, 0,  0,  0,   0,  64, 0,  0,   0,  0,   127, 64, 0,  0,   64, 8};
  const Patch p = defaultPatch();
  for (int i = 0; i < PATCH_FIELD_COUNT; ++i) EXPECT_EQ(p.bytes[static_cast<size_t>(i)], neutral[i]) << "byte " << i;
  // Comparing whole vectors checks the length too, so an added global byte fails here until it is
  // listed.
  EXPECT_EQ(defaultGlobals(), (std::vector<uint8_t>{42,  112, 32, 63, 100, 80, 62, 66, 0,  0,  64, 0,
                                                    121, 0,   0,  1,  2,   90, 32, 20, 64, 64, 0}));
}

TEST(PatchFields, LookupByPathAndByName) {
  struct Case {
    const char* path;
    int byte, min, max;
    const char* name;  // a value name and its value, or null
    int value;
  };
  const Case cases[] = {
      {"pan", 0, 0, 127, nullptr, 0},
      {"osc1.mode", 2, 0, 7, "sine", 3},
      {"vcf1.cutoff", 21, 0, 127, nullptr, 0},
      {"filter_routing", 26, 0, 127, "parallel", 2},
      {"dist.mode", 28, 0, 15, "ladderhigh", 11},
      {"lfo2.polarity", 56, 0, 2, "bipolar", 2},
      {"volume", 59, 0, 127, nullptr, 0},
      {"comp.out_gain", 87, 0, 127, nullptr, 0},
      {"max_poly", 88, 1, 127, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FieldInfo* f = findPatchField(c.path);
    // Ends the whole test at an unknown path, because the lines below dereference f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->byte, c.byte);
    EXPECT_EQ(f->min, c.min);
    EXPECT_EQ(f->max, c.max);
    // Purely numeric fields have a null name and skip the name checks. For the others both
    // directions must agree: "sine" gives 3 and 3 gives "sine".
    if (c.name) {
      EXPECT_EQ(f->valueOf(c.name), c.value);
      EXPECT_STREQ(f->nameOf(c.value), c.name);
    }
  }
  EXPECT_EQ(findPatchField("vcf3.cutoff"), nullptr);
  // A group's name alone is not a path; only a complete field path is found.
  EXPECT_EQ(findPatchField("osc1"), nullptr);
  // valueOf answers -1 for a name the field doesn't have, which can't be confused with a value, as
  // those start at 0.
  EXPECT_EQ(findPatchField("osc1.mode")->valueOf("square"), -1);
  EXPECT_EQ(findGlobalField("high_cut")->byte, 12);
  EXPECT_EQ(findGlobalField("spare")->max, 255);
  EXPECT_STREQ(routeSourceName(12), "note");
  EXPECT_EQ(routeSourceName(13), nullptr);
  // max_poly holds byte 88, so 89 is the first byte past the patch and has no name.
  EXPECT_EQ(patchFieldName(89), nullptr);
}

// The names and the engine's layout of the bytes must not drift apart.
TEST(PatchFields, AgreeWithTheEnginesPatchLayout) {
  // Grouped bytes are written as the group's first byte plus the field's place within it, the same
  // sum the engine's constants express.
  const struct {
    const char* path;
    int byte;
  } cases[] = {
      {"transpose", PATCH_TRANSPOSE},
      {"osc2.detune", PATCH_OSC2 + PATCH_OSC_DETUNE},
      {"osc3.gain", PATCH_OSC3 + PATCH_OSC_GAIN},
      {"vcf2.resonance", PATCH_VCF2 + PATCH_VCF_RESONANCE},
      {"filter_balance", PATCH_FILTER_BALANCE},
      {"dist.b", PATCH_DIST + PATCH_DIST_PARAM_B},
      {"env2.slope", PATCH_ENV2 + PATCH_ENV_SUSTAIN_SLOPE},
      {"lfo2.amount", PATCH_LFO2 + PATCH_LFO_AMOUNT},
      {"retrigger", PATCH_RETRIG_MODE},
      {"volume", PATCH_CHAN_VOLUME},
      {"boost", PATCH_BOOST_AMOUNT},
      {"chan_dist.mode", PATCH_CHAN_DIST + PATCH_DIST_MODE},
      {"chorus.mod_phase", PATCH_CHAN_DELAY + PATCH_DELAY_MOD_PHASE},
      {"comp.out_gain", PATCH_CHAN_COMP + PATCH_COMP_OUT_GAIN},
      {"max_poly", PATCH_MAX_POLY},
  };
  for (const auto& c : cases) EXPECT_EQ(findPatchField(c.path)->byte, c.byte) << c.path;
  EXPECT_EQ(PATCH_FIELD_COUNT, PATCH_ROUTE_COUNT);
  // Route destinations cover the voice parameters and the channel parameters together, so growing
  // either set must grow this count.
  EXPECT_EQ(ROUTE_DEST_COUNT, VOICE_PARAM_COUNT + CHANNEL_PARAM_COUNT);
}

}  // namespace
}  // namespace ember::songlib
