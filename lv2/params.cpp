// Parameters from the song library's table of fields.
#include "lv2/params.h"

#include <cctype>

#include "lv2/uris.h"
#include "songlib/patch_fields.h"

namespace ember::lv2 {

namespace {

// "chan_dist" + "drive" -> "Chan dist drive"; "osc1" -> "Osc 1".
std::string labelOf(const songlib::FieldInfo& f, bool global) {
  std::string words;
  auto add = [&](const char* part) {
    // An empty group or key adds no word and no stray space.
    if (*part == '\0') return;
    if (!words.empty()) words += ' ';
    for (const char* c = part; *c; ++c) {
      // Only the first digit after a letter gets a space, so "osc12" gives "osc 12". The test c !=
      // part keeps c[-1] inside the string.
      const bool digitAfterLetter = std::isdigit(static_cast<unsigned char>(*c)) && c != part &&
                                    std::isalpha(static_cast<unsigned char>(c[-1]));
      if (digitAfterLetter) words += ' ';
      words += *c == '_' ? ' ' : *c;
    }
  };
  add(f.group);
  add(f.key);
  std::string label = global ? "Global " + words : words;
  label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

void addFields(std::vector<Param>& out, std::span<const songlib::FieldInfo> table, bool global) {
  for (const songlib::FieldInfo& f : table) {
    Param p;
    p.path = f.path;
    // The "globals." or "patch." part keeps the URIs apart even if both tables hold the same path.
    p.uri = std::string(EMBER_LV2_PREFIX) + (global ? "globals." : "patch.") + f.path;
    p.label = labelOf(f, global);
    p.global = global;
    p.byte = f.byte;
    p.min = f.min;
    p.max = f.max;
    p.defaultValue = f.defaultValue;
    p.centred = f.centred;
    for (const char* name : f.valueNames) p.valueNames.emplace_back(name);
    out.push_back(std::move(p));
  }
}

}  // namespace

const std::vector<Param>& params() {
  // Built once, on the first call, which instantiate makes through mapUris, so run() finds it
  // ready. The plugin's paramUrids and pending are indexed by position in this list, so its order
  // must stay fixed.
  static const std::vector<Param> list = [] {
    std::vector<Param> out;
    addFields(out, songlib::patchFieldTable(), false);
    addFields(out, songlib::globalFieldTable(), true);
    return out;
  }();
  return list;
}

}  // namespace ember::lv2
