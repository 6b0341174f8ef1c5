// Parameters from the song library's field names.
#include "lv2/params.h"

#include "lv2/uris.h"
#include "songlib/song_model.h"
#include "songlib/song_source.h"

namespace ember::lv2 {

const std::vector<Param>& params() {
  static const std::vector<Param> list = [] {
    std::vector<Param> out;
    for (int byte = 0; byte < songlib::PATCH_FIXED_BYTES; ++byte) {
      const char* name = songlib::patchFieldName(byte);
      if (!name) continue;
      out.push_back({EMBER_LV2_PREFIX "patch." + std::string(name), name, std::string("Patch ") + name, false, byte,
                     byte == 88 ? 1 : 0, 127, 64, {}});
    }
    return out;
  }();
  return list;
}

}  // namespace ember::lv2
