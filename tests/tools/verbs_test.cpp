// The song verbs of the ember tool, run as a user runs them: exit statuses, messages, files
// written whole or not at all, and the compile / decompile and MIDI round trips.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/embedded_song.h"
#include "songlib/file_io.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Both output streams are joined, stdout first, so a test can search for a message without caring
// which stream carried it.
struct Result {
  int status;
  std::string output;
};

// Runs the built tool as a child process and waits for its result. The function shares its name
// with the namespace, but a name before :: is never looked up as a function, so ember::testsupport
// still finds the namespace.
Result ember(const std::string& args) {
  const auto run = ember::testsupport::runProgram(ember::testsupport::words(EMBER_BUILD_DIR "/ember " + args));
  return {run.status, run.out + run.err};
}

class Verbs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    // Tests in one process use the same name in turn, which works because TearDown removes it.
    dir = fs::temp_directory_path() / ("ember_verbs_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // tool starts. Binary mode keeps newlines and NULs as given.
  void write(const char* name, const std::string& text) const { std::ofstream(path(name), std::ios::binary) << text; }
  fs::path dir;
};

TEST_F(Verbs, ExtractDecompileCompileAndMidiRoundTrips) {
  // Each verb reads what an earlier one wrote, so a failed step ends the test at once.
  ASSERT_EQ(ember("extract -o " + path("song.bin")).status, 0);
  const auto image = ember::songlib::readFileBytes(path("song.bin"));
  EXPECT_EQ(image, std::vector<uint8_t>(ember::embeddedSong, ember::embeddedSong + ember::embeddedSongSize));
  ASSERT_EQ(ember("decompile " + path("song.bin") + " -o " + path("song.toml")).status, 0);
  ASSERT_EQ(ember("compile " + path("song.toml") + " -o " + path("again.bin")).status, 0);
  EXPECT_EQ(ember::songlib::readFileBytes(path("again.bin")), image);
  ASSERT_EQ(ember("export-midi " + path("song.bin") + " -o " + path("song.mid")).status, 0);
  // Notes come from the MIDI file and patches from the TOML source. That source also has channel
  // tables, which import reports as ignored while still succeeding.
  const Result imp = ember("import-midi " + path("song.mid") + " --patches " EMBER_SOURCE_DIR "/songs/ember.toml -o " +
                           path("midi.bin"));
  ASSERT_EQ(imp.status, 0) << imp.output;
  EXPECT_NE(imp.output.find("ember.toml: [[channel]] tables are ignored"), std::string::npos) << imp.output;
  EXPECT_EQ(ember::songlib::readFileBytes(path("midi.bin")), image);
  // Only the outputs are left: no temporary files.
  size_t files = 0;
  // Each regular file adds 1: song.bin, song.toml, again.bin, song.mid and midi.bin make 5.
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 5u);
}

TEST_F(Verbs, RejectedInputsExitWithStatus2AndLeaveNoOutput) {
  // The value's opening quote is the 12th character of the second line, hence 2:12 in the expected
  // message.
  write("bad.toml", "[song]\ndivision = \"x\"\n");
  // With their lengths: a bare literal would stop at its first NUL (the MIDI file at "MThd").
  write("bad.mid", std::string("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\4\0\x90\x3c", 25));
  write("bad.bin", std::string("\x80\0\0", 3));
  write("patches.toml", "[[patch]]\n");
  write("gain.toml", "[[patch]]\nosc1 = { gain = 200 }\n");
  // The header takes bytes 0 to 13, the track's tag and length 14 to 21 and the delta time 22, so
  // the program change sits at byte 23.
  write("prog.mid", std::string("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\x0b\0\xc0\x05\0\x90\x3c\x40\0\xff\x2f\0", 33));
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {"compile " + path("bad.toml") + " -o " + path("out"), "bad.toml:2:12: division must be an integer"},
      {"compile " + path("missing.toml") + " -o " + path("out"), "missing.toml: No such file or directory"},
      {"decompile " + path("bad.bin") + " -o " + path("out"), "bad.bin: "},
      {"export-midi " + path("bad.bin") + " -o " + path("out"), "bad.bin: "},
      {"import-midi " + path("bad.mid") + " --patches " + path("patches.toml") + " -o " + path("out"),
       "the file ends inside"},
      // Too few patches: the message points into the MIDI file, not into the image being built.
      {"import-midi " + path("prog.mid") + " --patches " + path("patches.toml") + " -o " + path("out"),
       "prog.mid: channel 0 (MIDI channel 1) selects program 5 at byte 23, but the patches give 1 program\n"},
      {"compile " + path("gain.toml") + " -o " + path("out"), "gain.toml:2:17: osc1.gain 200 is not 0..127"},
  };
  // The cases share one output path that must never appear, so a file left by one case would fail
  // the later ones too.
  for (const auto& c : cases) {
    const Result r = ember(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(path("out"))) << c.args;
  }
}

}  // namespace
