// The parameters: every field of the edited patch and of the global block, reported to the
// host with the bank's values, and edits kept within each field's range.
#include <gtest/gtest.h>

#include "data/embedded_song.h"
#include "lilv_host.h"
#include "songlib/patch_fields.h"
#include "songlib/song_model.h"

namespace ember::lv2test {
namespace {

const std::string kEdit = std::string(kPrefix) + "editProgram";
std::string patchUri(const char* path) { return std::string(kPrefix) + "patch." + path; }
std::string globalUri(const char* path) { return std::string(kPrefix) + "globals." + path; }

// Every parameter reported holds its byte of program `program` and of the global block.
void expectReported(const PluginHost& host, size_t program) {
  const songlib::SongModel song = songlib::decodeSong(embeddedSong, embeddedSongSize);
  for (const auto& f : songlib::patchFieldTable()) {
    EXPECT_EQ(host.lastValue(patchUri(f.path)), song.patches[program].bytes[static_cast<size_t>(f.byte)]) << f.path;
  }
  for (const auto& f : songlib::globalFieldTable()) {
    EXPECT_EQ(host.lastValue(globalUri(f.path)), song.globals[static_cast<size_t>(f.byte)]) << f.path;
  }
}

TEST(Params, TheHostHearsTheEditedProgramsValuesEvenThroughASmallNotifyBuffer) {
  PluginHost host(44100, 256, 1024);  // a dozen messages a cycle
  for (int i = 0; i < 20; ++i) host.run(64);
  expectReported(host, 0);
  host.setInt(0, kEdit, 3);
  for (int i = 0; i < 20; ++i) host.run(64);
  EXPECT_EQ(host.lastValue(kEdit), 3);
  expectReported(host, 3);
}

TEST(Params, EditsStayWithinTheFieldsRange) {
  struct Case {
    std::string property;
    int32_t sent;
    int64_t kept;
  };
  PluginHost host;
  for (const Case& c :
       {Case{patchUri("osc1.mode"), 99, 7}, Case{patchUri("max_poly"), 0, 1}, Case{patchUri("pan"), -5, 0},
        Case{globalUri("spare"), 300, 255}, Case{kEdit, 500, 13}, Case{kEdit, -1, 0}}) {
    host.setInt(0, c.property, c.sent);
    host.run(64);
    EXPECT_EQ(host.lastValue(c.property), c.kept) << c.property << " " << c.sent;
  }
}

}  // namespace
}  // namespace ember::lv2test
