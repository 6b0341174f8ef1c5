// The plugin's parameters: one for every field of the edited patch and of the global block,
// named as the song format names them.
#pragma once

#include <string>
#include <vector>

namespace ember::lv2 {

struct Param {
  std::string uri;  // EMBER_LV2_PREFIX "patch.vcf1.cutoff", EMBER_LV2_PREFIX "globals.reverb.size"
  std::string path;  // the field as a song source names it: "vcf1.cutoff"
  std::string label;  // "Vcf 1 cutoff", "Global reverb size"
  bool global;  // a byte of the global block, else of the edited patch
  int byte;  // index in the patch or the global block
  int min, max, defaultValue;
  bool centred;  // 64 means none
  std::vector<std::string> valueNames;  // valueNames[v] names value v; empty when none
};

// The patch fields in byte order, then the global fields in byte order.
const std::vector<Param>& params();

}  // namespace ember::lv2
