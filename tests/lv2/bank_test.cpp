// The bank in a host: loading on the worker, refusing bad files, the session state, and field
// edits that the engine hears from the next frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "data/embedded_song.h"
#include "lilv_host.h"
#include "lv2/bank.h"
#include "songlib/song_model.h"
#include "songlib/song_source.h"
#include "support/player_songs.h"

namespace ember::lv2test {
namespace {

namespace fs = std::filesystem;

const std::string kBank = std::string(kPrefix) + "bank";
const std::string kEdit = std::string(kPrefix) + "editProgram";
const std::string kWrite = std::string(kPrefix) + "writeSource";
std::string patchField(const std::string& path) { return std::string(kPrefix) + "patch." + path; }
std::string globalField(const std::string& path) { return std::string(kPrefix) + "globals." + path; }

// play() advances by this step, so it must divide 8192 or the note-off there would not be sent:
// 8192 / 256 is exactly block 32.
constexpr uint32_t kBlock = 256;

// A scratch directory of its own for each test, removed afterwards.
class Scratch {
 public:
  // The name joins the running test's name and the process id, so test processes running side by
  // side don't share a directory. It needs a running test, since gtest has no current test info
  // outside one, and two Scratch objects in one test would get the same directory.
  Scratch() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::TempDir()) / ("ember_lv2_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// The temporary stream closes at the end of the statement, so the file is complete on disk before
// a host is asked to read it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A bank unlike the embedded song's: two loud square-ish patches with their own globals.
songlib::SongModel otherBank() {
  songlib::SongModel m = songlib::makeSong();
  m.patches[0].bytes[2] = 2;  // osc1 pulse
  m.patches[0].bytes[59] = 120;
  m.patches.push_back(songlib::defaultPatch());
  m.patches[1].bytes[0] = 10;  // panned left
  m.globals[12] = 90;  // a darker master high cut
  m.speechTexts = {"hello"};
  return m;
}

// Notes on channel 0 for frames, in blocks of kBlock; before(host, block) may add events.
template <typename Before>
std::vector<float> play(PluginHost& host, uint32_t frames, Before before) {
  // Samples are interleaved left, right, so index / 2 gives the frame. The length is rounded up to
  // whole blocks: the default 16384 frames make 64 blocks and 32768 values.
  std::vector<float> out;
  for (uint32_t start = 0, block = 0; start < frames; start += kBlock, ++block) {
    if (start == 0) {
      host.midi(0, {0x90, 60, 100});
      host.midi(5, {0x90, 67, 90});
    }
    // Key 60 is released at frame 8195, while key 67 is held to the end, so the render covers both
    // a release and a sustained note.
    if (start == 8192) host.midi(3, {0x80, 60, 0});
    // The callback's events are appended behind the notes already in this block, so in block 0
    // they must not lie before frame 5.
    before(host, block);
    host.run(kBlock);
    // The next run() writes into the same output buffers, so the samples are copied out after
    // every block.
    for (uint32_t i = 0; i < kBlock; ++i) {
      out.push_back(host.left()[i]);
      out.push_back(host.right()[i]);
    }
  }
  return out;
}
std::vector<float> play(PluginHost& host, uint32_t frames = 16384) {
  return play(host, frames, [](PluginHost&, uint32_t) {});
}

// Loads a bank by path: one cycle to schedule it, worked and answered after the cycle.
void loadBank(PluginHost& host, const std::string& path) {
  host.setPath(0, kBank, path);
  host.run(kBlock);
}

// A log line starts with the URI of its type, which is where "#Error" is found. An empty text
// matches every error line.
bool anyError(const std::vector<std::string>& log, const std::string& text) {
  for (const auto& line : log) {
    if (line.find("#Error") != std::string::npos && line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The same bank goes in once as source text and once as an encoded image. Both must render
// identically, and differently from the embedded song, or a load that did nothing would pass.
TEST(Bank, LoadsASourceOrAnImageOnTheWorker) {
  Scratch scratch;
  const songlib::SongModel bank = otherBank();
  writeText(scratch.path("bank.toml"), songlib::decompileSong(bank));
  testsupport::writeFile(scratch.path("bank.bin"), songlib::encodeSong(bank));

  PluginHost plain;
  const std::vector<float> embedded = play(plain);
  std::vector<float> loaded[2];
  int i = 0;
  for (const char* name : {"bank.toml", "bank.bin"}) {
    PluginHost host;
    loadBank(host, scratch.path(name));
    // Drops what loading logged, so the check after playing sees only messages from playing.
    host.takeLog();
    // The loading cycle has already run the engine for one block; restarting it lets both renders
    // begin from the same point.
    host.activate();
    loaded[i++] = play(host);
    EXPECT_TRUE(host.takeLog().empty()) << name;
  }
  EXPECT_NE(loaded[0], embedded);
  EXPECT_EQ(loaded[0], loaded[1]);
}

TEST(Bank, ABadFileIsLoggedAndTheBankStays) {
  Scratch scratch;
  writeText(scratch.path("syntax.toml"), "[globals\nreverb = 3\n");
  writeText(scratch.path("unknown.toml"), "[[patch]]\nosc1 = { mood = 3 }\n");
  std::vector<uint8_t> image = songlib::encodeSong(otherBank());
  // Cuts the tail off a valid image, so its beginning is still right and only the length gives it
  // away.
  image.resize(image.size() - 7);
  testsupport::writeFile(scratch.path("short.bin"), image);
  testsupport::writeFile(scratch.path("noise.bin"), {0, 1, 2, 3, 0xFF, 0xFE, 0, 0});
  fs::create_directories(scratch.path("folder"));

  PluginHost plain;
  const std::vector<float> embedded = play(plain);
  for (const char* name : {"missing.toml", "syntax.toml", "unknown.toml", "short.bin", "noise.bin", "folder"}) {
    PluginHost host;
    loadBank(host, scratch.path(name));
    EXPECT_TRUE(anyError(host.takeLog(), scratch.path(name))) << name;
    host.activate();
    // Exact equality with the embedded song's render shows that no part of the rejected file
    // reached the bank.
    EXPECT_EQ(play(host), embedded) << name;
  }
  PluginHost host;
  // The path has 5001 characters, over the limit in the expected message, yet fits the host's
  // 65536-byte control buffer, so the plugin itself must refuse it.
  loadBank(host, "/" + std::string(5000, 'x'));
  EXPECT_TRUE(anyError(host.takeLog(), "shorter than 4096 bytes"));
  host.activate();
  EXPECT_EQ(play(host), embedded);
}

TEST(Bank, StateCarriesTheEditedBankToANewInstanceWithoutTheFile) {
  Scratch scratch;
  writeText(scratch.path("bank.toml"), songlib::decompileSong(otherBank()));
  PluginHost first;
  loadBank(first, scratch.path("bank.toml"));
  // The three edits share frame 0, so their order in the sequence counts: the program is chosen
  // before the patch field that is meant for it.
  first.setInt(0, kEdit, 1);
  first.setInt(0, patchField("pan"), 100);
  first.setInt(0, globalField("reverb.gain"), 120);
  first.run(kBlock);
  // With the source gone, the state can only restore the bank from data it carries itself.
  fs::remove(scratch.path("bank.toml"));

  // Through a state file on disk, as a session keeps it.
  LilvState* saved = first.saveState(scratch.path("state"));
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(lilv_state_save(world(), first.urids().mapFeature(), first.urids().unmapFeature(), saved, nullptr,
                            scratch.path("state").c_str(), "state.ttl"),
            0);
  lilv_state_free(saved);

  PluginHost second;
  // Each host numbers its URIs on its own, so the state is read back with the second host's map
  // and not the first's.
  UridMap& u = second.urids();
  LilvState* loaded = lilv_state_new_from_file(world(), u.mapFeature(), nullptr,
                                               scratch.path("state/state.ttl").c_str());
  ASSERT_NE(loaded, nullptr);
  second.restoreState(loaded);
  lilv_state_free(loaded);
  EXPECT_TRUE(second.takeLog().empty());

  // Both from a fresh engine: the same sound, and not the embedded song's.
  first.activate();
  second.activate();
  second.takeNotifications();
  const std::vector<float> restored = play(second);
  // Nothing was set on this host or asked of it, so these values were announced by the plugin
  // itself after the restore.
  EXPECT_EQ(second.lastValue(kEdit), 1);
  EXPECT_EQ(second.lastValue(patchField("pan")), 100);
  EXPECT_EQ(play(first), restored);
  PluginHost plain;
  EXPECT_NE(play(plain), restored);
}

// Fields edited in the middle of a control frame: the samples up to the next frame boundary are
// those of the unedited bank, and the edit is heard from there on.
TEST(Bank, AFieldEditIsHeardFromTheNextFrame) {
  struct Edit {
    std::string property;
    int32_t value;
  };
  const uint32_t editFrame = 10 * kBlock + 50;  // block 10, frame 50 of it
  // Rounds up to a multiple of 128: the edit is at frame 2610, (2610 + 127) / 128 is 21, and 21 *
  // 128 gives 2688.
  const uint32_t boundary = ((editFrame + 127) / 128) * 128;
  for (const Edit& e :
       {Edit{patchField("pan"), 0}, Edit{patchField("volume"), 30}, Edit{globalField("high_cut"), 20}}) {
    PluginHost plain, edited;
    const std::vector<float> before = play(plain);
    const std::vector<float> after = play(edited, 16384, [&](PluginHost& h, uint32_t block) {
      if (block == 10) h.setInt(50, e.property, e.value);
    });
    // Finds the first differing sample. If the edit is never heard, it stops at the end, frame
    // 16384, and the upper bound below fails; a pass needs a difference within frames 2688 to
    // 2815.
    size_t first = 0;
    while (first < before.size() && before[first] == after[first]) ++first;
    EXPECT_GE(first / 2, boundary) << e.property;
    EXPECT_LT(first / 2, boundary + 128) << e.property;
    EXPECT_EQ(edited.lastValue(e.property), e.value);
  }
}

TEST(Bank, WritesItselfAsASourceThroughAParameter) {
  Scratch scratch;
  PluginHost host;
  host.setInt(0, patchField("osc1.color"), 3);
  // The edit and the write request travel in the same cycle, so the file must already contain an
  // edit made just before it.
  host.setPath(0, kWrite, scratch.path("out.toml"));
  host.run(kBlock);
  EXPECT_FALSE(anyError(host.takeLog(), ""));
  const songlib::SongModel written = songlib::compileSongFile(scratch.path("out.toml"));
  const songlib::SongModel embedded = songlib::decodeSong(embeddedSong, embeddedSongSize);
  ASSERT_EQ(written.patches.size(), embedded.patches.size());
  EXPECT_EQ(written.patches[0].bytes[6], 3);
  // Only the first patch was edited; the others must come back byte for byte.
  for (size_t p = 1; p < embedded.patches.size(); ++p) EXPECT_EQ(written.patches[p].bytes, embedded.patches[p].bytes);
  EXPECT_EQ(written.globals, embedded.globals);
  EXPECT_EQ(written.speechTexts, embedded.speechTexts);

  host.setPath(0, kWrite, scratch.path("no/such/dir/out.toml"));
  host.run(kBlock);
  EXPECT_TRUE(anyError(host.takeLog(), "not written"));
}

// The session chunk: its header is checked before anything in it is believed.
TEST(BankChunk, RoundTripsAndRefusesWhatIsNotOne) {
  std::unique_ptr<lv2::Bank> bank = lv2::embeddedBank();
  ASSERT_TRUE(bank);
  std::vector<uint8_t> chunk = lv2::bankChunk(bank->image);
  std::string error;
  std::unique_ptr<lv2::Bank> back = lv2::bankFromChunk(chunk.data(), chunk.size(), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->image, bank->image);

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<uint8_t> version = chunk;
  // The version is read from offset 8, behind the magic; the refusal must name the number found.
  version[8] = 2;
  std::vector<uint8_t> magic = chunk;
  magic[0] = 'X';
  // Magic and version stay intact here, so the refusal has to come from checking the contents.
  std::vector<uint8_t> cut(chunk.begin(), chunk.end() - 30);
  for (const Bad& b : {Bad{"empty", {}, "not an ember bank"}, Bad{"magic", magic, "not an ember bank"},
                       Bad{"version", version, "version 2"}, Bad{"cut", cut, "damaged"}}) {
    EXPECT_FALSE(lv2::bankFromChunk(b.bytes.data(), b.bytes.size(), error)) << b.name;
    EXPECT_NE(error.find(b.message), std::string::npos) << b.name << ": " << error;
  }
}

}  // namespace
}  // namespace ember::lv2test
