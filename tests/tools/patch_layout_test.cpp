// The engine's patch layout and the song library's field table name the same bytes: every byte
// the layout names carries the field the sources give it, group by group.
#include "synth/patch_layout.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "songlib/patch_fields.h"

namespace ember {
namespace {

// Rebuilds the patch's byte map from the engine's layout constants and checks it against the song
// library's field table. Each group pairs a path prefix and a first byte with a list of keys and
// their places. The test joins prefix and key into a path, looks that up, and expects the field's
// byte to be first plus place. It also counts how often each byte is reached, so that a gap or an
// overlap in the layout fails as well as a wrong name.
struct Group {
  std::string prefix;  // "osc1." or "" for fields of their own
  int first;
  std::vector<std::pair<const char*, int>> keys;  // key and its place in the group
};

TEST(PatchLayout, EveryNamedByteIsTheFieldTheSourcesGiveIt) {
  // Places here are relative to the start of an oscillator, so this one list serves osc1, osc2 and
  // osc3 with different first bytes.
  const std::vector<std::pair<const char*, int>> osc = {
      {"mode", PATCH_OSC_MODE},     {"ring", PATCH_OSC_RING_MOD}, {"transpose", PATCH_OSC_TRANSPOSE},
      {"detune", PATCH_OSC_DETUNE}, {"color", PATCH_OSC_COLOR},   {"gain", PATCH_OSC_GAIN}};
  const std::vector<std::pair<const char*, int>> vcf = {
      {"mode", PATCH_VCF_MODE}, {"cutoff", PATCH_VCF_CUTOFF}, {"resonance", PATCH_VCF_RESONANCE}};
  // Shared by "dist." and "chan_dist.", which therefore must keep their four fields in the same
  // order.
  const std::vector<std::pair<const char*, int>> dist = {
      {"mode", PATCH_DIST_MODE}, {"drive", PATCH_DIST_DRIVE}, {"a", PATCH_DIST_PARAM_A}, {"b", PATCH_DIST_PARAM_B}};
  const std::vector<std::pair<const char*, int>> env = {
      {"attack", PATCH_ENV_ATTACK},       {"decay", PATCH_ENV_DECAY},     {"sustain", PATCH_ENV_SUSTAIN},
      {"slope", PATCH_ENV_SUSTAIN_SLOPE}, {"release", PATCH_ENV_RELEASE}, {"gain", PATCH_ENV_GAIN}};
  const std::vector<std::pair<const char*, int>> lfo = {
      {"mode", PATCH_LFO_MODE},    {"key_sync", PATCH_LFO_KEY_SYNC}, {"one_shot", PATCH_LFO_ONE_SHOT},
      {"rate", PATCH_LFO_RATE},    {"phase", PATCH_LFO_PHASE},       {"polarity", PATCH_LFO_POLARITY},
      {"amount", PATCH_LFO_AMOUNT}};
  // The paths say chorus while the layout constants say delay; both mean the block that starts at
  // PATCH_CHAN_DELAY.
  const std::vector<std::pair<const char*, int>> chorus = {{"mix", PATCH_DELAY_MIX},
                                                           {"feedback", PATCH_DELAY_FEEDBACK},
                                                           {"length_l", PATCH_DELAY_LENGTH_L},
                                                           {"length_r", PATCH_DELAY_LENGTH_R},
                                                           {"mod_rate", PATCH_DELAY_MOD_RATE},
                                                           {"mod_depth", PATCH_DELAY_MOD_DEPTH},
                                                           {"mod_phase", PATCH_DELAY_MOD_PHASE}};
  const std::vector<std::pair<const char*, int>> comp = {
      {"mode", PATCH_COMP_MODE},           {"stereo", PATCH_COMP_STEREO},       {"auto_gain", PATCH_COMP_AUTO_GAIN},
      {"lookahead", PATCH_COMP_LOOKAHEAD}, {"threshold", PATCH_COMP_THRESHOLD}, {"ratio", PATCH_COMP_RATIO},
      {"attack", PATCH_COMP_ATTACK},       {"release", PATCH_COMP_RELEASE},     {"out_gain", PATCH_COMP_OUT_GAIN}};
  // The groups must cover the patch completely: 15 single fields, 18 oscillator, 6 filter, 8
  // distortion, 12 envelope, 14 LFO, 7 chorus and 9 compressor fields make 89. A field added to
  // the layout needs an entry here, or the count at the end finds its byte unnamed.
  const std::vector<Group> groups = {
      {"",
       0,
       {{"pan", PATCH_PAN},
        {"transpose", PATCH_TRANSPOSE},
        {"filter_routing", PATCH_FILTER_ROUTING},
        {"filter_balance", PATCH_FILTER_BALANCE},
        {"retrigger", PATCH_RETRIG_MODE},
        {"volume", PATCH_CHAN_VOLUME},
        {"link_in_a", PATCH_LINK_IN_A},
        {"link_in_b", PATCH_LINK_IN_B},
        {"link_out_a", PATCH_LINK_OUT_A},
        {"link_out_b", PATCH_LINK_OUT_B},
        {"reverb_send", PATCH_REVERB_SEND},
        {"delay_send", PATCH_DELAY_SEND},
        {"fx_order", PATCH_FX_ORDER},
        {"boost", PATCH_BOOST_AMOUNT},
        {"max_poly", PATCH_MAX_POLY}}},
      {"osc1.", PATCH_OSC1, osc},
      {"osc2.", PATCH_OSC2, osc},
      {"osc3.", PATCH_OSC3, osc},
      {"vcf1.", PATCH_VCF1, vcf},
      {"vcf2.", PATCH_VCF2, vcf},
      {"dist.", PATCH_DIST, dist},
      {"env1.", PATCH_ENV1, env},
      {"env2.", PATCH_ENV2, env},
      {"lfo1.", PATCH_LFO1, lfo},
      {"lfo2.", PATCH_LFO2, lfo},
      {"chan_dist.", PATCH_CHAN_DIST, dist},
      {"chorus.", PATCH_CHAN_DELAY, chorus},
      {"comp.", PATCH_CHAN_COMP, comp},
  };
  // One counter per patch byte, raised each time a group's field lands on it.
  std::vector<int> named(PATCH_ROUTE_COUNT, 0);
  for (const Group& g : groups) {
    for (const auto& [key, place] : g.keys) {
      // The prefix already ends in its dot, so "osc1." and "mode" give "osc1.mode", and the empty
      // prefix leaves the key as it is.
      const std::string path = g.prefix + key;
      SCOPED_TRACE(path);
      const songlib::FieldInfo* f = songlib::findPatchField(path);
      ASSERT_NE(f, nullptr);
      const int byte = g.first + place;
      EXPECT_EQ(f->byte, byte);
      // The sum comes from constants and is used as an index below, so a byte outside the patch
      // has to stop the test before it reaches the counters.
      ASSERT_GE(byte, 0);
      ASSERT_LT(byte, PATCH_ROUTE_COUNT);
      ++named[static_cast<size_t>(byte)];
    }
  }
  // Exactly one is required: 0 means no listed field names the byte, 2 means two fields claim it.
  // Comparing paths alone would not notice a byte that no group lists.
  for (int b = 0; b < PATCH_ROUTE_COUNT; ++b) EXPECT_EQ(named[static_cast<size_t>(b)], 1) << "byte " << b;
  EXPECT_EQ(songlib::PATCH_FIELD_COUNT, PATCH_ROUTE_COUNT);
  // Expects the channel parameters to follow PATCH_CHANNEL_FIRST directly in the numbering of
  // route destinations, so that the first one past them equals the count.
  EXPECT_EQ(songlib::ROUTE_DEST_COUNT, PATCH_CHANNEL_FIRST + CHANNEL_PARAM_COUNT);
}

}  // namespace
}  // namespace ember
