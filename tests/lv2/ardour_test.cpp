// ember in a real host, headless: Ardour 7 with its dummy backend. ardour7-lua makes a session
// with ember on a MIDI track; the test writes a MIDI region and the plugin's bank into the
// session (Ardour's Lua cannot import a MIDI file) and ardour7-export renders it. The notes must
// start where, and sound at the pitches at which, `ember render --rate 48000` of the same MIDI
// file imported with the same bank has them.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>
#include <cstdio>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lv2/bank.h"
#include "support/child_process.h"
#include "support/player_songs.h"
#include "test_support.h"

namespace ember::lv2test {
namespace {

namespace fs = std::filesystem;
using testsupport::runProgram;

constexpr int kRate = 48000;
constexpr int kFrameSize = 139;  // the engine's control frame at 48 kHz
constexpr int kTicksPerBeat = 1920;  // the MIDI file's division and Ardour's beat ticks
constexpr int kNotes[] = {48, 55, 60, 67};
constexpr int64_t kSuperclockRate = 282240000;  // Ardour's audio time unit per second
constexpr int kSeconds = 5;
constexpr std::chrono::milliseconds kLimit{60000};  // each Ardour program takes a few seconds

// A bank whose one patch is a plain sine with a short release: silence between the notes.
const char* kBankSource = R"([[patch]]
osc1 = { mode = "sine", gain = 110 }
env1 = { attack = 0, decay = 64, sustain = 127, release = 8 }
)";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A format 0 file at 120 beats per minute (Ardour's default tempo): the notes on beats 1 to 4 of
// the first bar (counting from 0), a quarter of a beat each.
std::vector<uint8_t> midiFile() {
  std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
  auto delta = [&](uint32_t d) {
    uint8_t bytes[4];
    int n = 0;
    do {
      bytes[n++] = static_cast<uint8_t>(d & 0x7F);
      d >>= 7;
    } while (d);
    for (int i = n - 1; i >= 0; --i) track.push_back(static_cast<uint8_t>(bytes[i] | (i ? 0x80 : 0)));
  };
  uint32_t last = 0;
  for (size_t i = 0; i < std::size(kNotes); ++i) {
    const uint32_t on = kTicksPerBeat * static_cast<uint32_t>(i + 1);
    const auto note = static_cast<uint8_t>(kNotes[i]);
    delta(on - last);
    track.insert(track.end(), {0x90, note, 100});
    delta(kTicksPerBeat / 4);
    track.insert(track.end(), {0x80, note, 0});
    last = on + kTicksPerBeat / 4;
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, kTicksPerBeat >> 8, kTicksPerBeat & 0xFF,
                               'M', 'T', 'r', 'k'};
  const auto size = static_cast<uint32_t>(track.size());
  for (int shift : {24, 16, 8, 0}) file.push_back(static_cast<uint8_t>(size >> shift));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) out += i + k <= bytes.size() ? digits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

std::vector<float> leftChannel(const std::vector<float>& interleaved) {
  std::vector<float> left(interleaved.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) left[i] = interleaved[2 * i];
  return left;
}

std::vector<float> readWav(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  if (info.channels != 2 || info.samplerate != kRate) return {};
  return leftChannel(all);
}

// Where each sound starts after at least 50 ms below 2 % of the peak.
std::vector<size_t> onsets(const std::vector<float>& x) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  std::vector<size_t> out;
  size_t quiet = 2400;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < 0.02f * peak) {
      ++quiet;
      continue;
    }
    if (quiet >= 2400) out.push_back(i);
    quiet = 0;
  }
  return out;
}

// The frequency of a sine from its rising zero crossings over 100 ms, 10 ms after onset.
double frequency(const std::vector<float>& x, size_t onset) {
  std::vector<double> crossings;
  for (size_t i = onset + 480; i + 1 < x.size() && i < onset + 5280; ++i) {
    if (x[i] < 0 && x[i + 1] >= 0)
      crossings.push_back(static_cast<double>(i) + static_cast<double>(x[i] / (x[i] - x[i + 1])));
  }
  if (crossings.size() < 2) return 0;
  return kRate * static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front());
}

// Normalised correlation of a at ia and b at ib over n samples: 1 for the same sound.
double correlation(const std::vector<float>& a, size_t ia, const std::vector<float>& b, size_t ib, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t k = 0; k < n && ia + k < a.size() && ib + k < b.size(); ++k) {
    const auto x = static_cast<double>(a[ia + k]);
    const auto y = static_cast<double>(b[ib + k]);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

double rms(const std::vector<float>& x, size_t at, size_t n) {
  double sum = 0;
  for (size_t k = 0; k < n && at + k < x.size(); ++k) {
    const auto v = static_cast<double>(x[at + k]);
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

// An Ardour program run to its end. On a loaded machine Ardour now and then crashes or hangs in
// its own threads: ardour7-export as it tears its export graph down after the last cycle ("free():
// invalid size", "double free or corruption") or waiting for its butler before the first one,
// ardour7-lua while it builds the session. Ardour's own instrument does all of these in the same
// sessions, so they are not the plugin's. A run that ended by a signal or outlasted its limit is
// taken again, twice at most, after the folder it writes is cleared; any other failure stands.
testsupport::RunResult runArdour(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const fs::path& output) {
  testsupport::RunResult result;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    fs::remove_all(output);
    result = runProgram(args, env, kLimit);
    if (result.status >= 0 && result.status < 128) break;
    std::fprintf(stderr, "%s %s (attempt %d of 3)\n", args[0].c_str(),
                 result.status < 0 ? "outlasted its limit" : "ended by a signal", attempt);
  }
  return result;
}

class Ardour : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("ember_ardour_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config" / "ardour7");
    // The dummy backend is hidden unless the configuration shows it.
    writeText(dir_ / "config" / "ardour7" / "config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour>\n  <Config>\n"
              "    <Option name=\"hide-dummy-backend\" value=\"0\"/>\n  </Config>\n</Ardour>\n");
    env_ = {"LV2_PATH=" + std::string(EMBER_BUILD_DIR) + "/lv2:/usr/lib/lv2",
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(Ardour, ExportPlaysTheNotesWhereAndAtThePitchesEmberRenderHasThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized plugin does not load into Ardour, which is not";
#endif
  const fs::path session = dir_ / "ember";  // the interchange folder takes the folder's name
  writeText(dir_ / "make.lua", R"lua(AudioEngine:set_backend("None (Dummy)", "", "")
if AudioEngine:start(false) ~= 0 then io.stderr:write("no engine\n") os.exit(1) end
if not create_session(")lua" + session.string() +
                                   R"lua(", "ember", 48000) then io.stderr:write("no session\n") os.exit(1) end
local info = ARDOUR.LuaAPI.new_plugin_info("http://ember.invalid/lv2/ember", ARDOUR.PluginType.LV2)
if info:isnil() then io.stderr:write("ember.lv2 not found\n") os.exit(1) end
local tracks = Session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
  ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2), true, info, nil, nil, 1, "ember",
  ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
if tracks:size() ~= 1 then io.stderr:write("no track\n") os.exit(1) end
-- The outputs to the master bus now: Ardour's own connection runs later, on a thread of its own.
local track = tracks:front()
for i = 0, 1 do track:output():audio(i):connect(Session:master_out():input():audio(i):name()) end
Session:save_state("", false, false, false, false, false)
close_session()
io.stderr:write("session written\n")
)lua");
  testsupport::RunResult made = runArdour({"/usr/bin/ardour7-lua", (dir_ / "make.lua").string()}, env_, session);
  ASSERT_NE(made.err.find("session written"), std::string::npos) << made.status << ": " << made.err;

  // The session as Ardour wrote it: the track's playlist and the plugin's saved state.
  const fs::path file = session / "ember.ardour";
  std::string xml = readText(file);
  const std::string playlist = firstMatch(xml, "name=\"ember\" default-type=\"midi\"[^>]*midi-playlist=\"([0-9]+)\"");
  const std::string processor = firstMatch(xml, "<Processor id=\"([0-9]+)\" name=\"ember\"[^>]*type=\"lv2\"");
  const std::string stateDir = firstMatch(xml, "<lv2 [^>]*state-dir=\"([^\"]+)\"");
  ASSERT_FALSE(playlist.empty() || processor.empty() || stateDir.empty()) << xml.substr(0, 2000);
  ASSERT_NE(xml.find("<Connection other=\"ember/audio_out 2\"/>"), std::string::npos) << "ember not on the master bus";

  // The region: the MIDI file as a source, a whole-file region and its copy in the playlist at
  // 0; the session range 0 to 5 s.
  fs::create_directories(session / "interchange" / "ember" / "midifiles");
  testsupport::writeFile((session / "interchange" / "ember" / "midifiles" / "notes.mid").string(), midiFile());
  const std::string length = "b" + std::to_string(4 * kTicksPerBeat + kTicksPerBeat / 4) + "@b0";
  const std::string region =
      "name=\"notes\" muted=\"0\" opaque=\"1\" locked=\"0\" video-locked=\"0\" automatic=\"0\" import=\"0\" "
      "external=\"0\" sync-marked=\"0\" left-of-split=\"0\" right-of-split=\"0\" hidden=\"0\" position-locked=\"0\" "
      "valid-transients=\"0\" start=\"b0\" length=\"" +
      length +
      "\" position=\"b0\" sync-position=\"b0\" "
      "ancestral-start=\"b0\" ancestral-length=\"b0@b0\" stretch=\"1\" shift=\"1\" layering-index=\"0\" tags=\"\" "
      "reg-group=\"0\" contents=\"1\" type=\"midi\" first-edit=\"nothing\" source-0=\"900001\" "
      "master-source-0=\"900001\"";
  auto replaceOnce = [&](const std::string& from, const std::string& to) {
    const size_t at = xml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    xml.replace(at, from.size(), to);
  };
  replaceOnce(
      "<Sources/>",
      "<Sources>\n    <Source name=\"notes.mid\" type=\"midi\" flags=\"\" id=\"900001\" origin=\"\"/>\n  </Sources>");
  replaceOnce("<Regions/>", "<Regions>\n    <Region whole-file=\"1\" id=\"900002\" " + region + "/>\n  </Regions>");
  replaceOnce("<Locations/>",
              "<Locations>\n    <Location id=\"900004\" name=\"session\" start=\"a0\" end=\"a" +
                  std::to_string(kSeconds * kSuperclockRate) +
                  "\" flags=\"IsSessionRange\" locked=\"0\" timestamp=\"0\" cue=\"0\"/>\n  </Locations>");
  const std::string list = firstMatch(xml, "(<Playlist id=\"" + playlist + "\"[^>]*)/>");
  ASSERT_FALSE(list.empty());
  replaceOnce(list + "/>", list + ">\n      <Region whole-file=\"0\" id=\"900003\" " + region + "/>\n    </Playlist>");
  writeText(file, xml);

  // The bank, through the plugin's saved state, as a session on another machine brings it.
  writeText(dir_ / "bank.toml", kBankSource);
  std::string error;
  std::unique_ptr<lv2::Bank> bank = lv2::bankFromFile((dir_ / "bank.toml").string(), error);
  ASSERT_TRUE(bank) << error;
  const fs::path stateFile = session / "plugins" / processor / stateDir / "state.ttl";
  std::string state = readText(stateFile);
  const size_t key = state.find("bankChunk>");
  ASSERT_NE(key, std::string::npos) << state;
  const size_t open = state.find("\"\"\"", key);
  const size_t close = state.find("\"\"\"", open + 3);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << state;
  state.replace(open + 3, close - open - 3, base64(lv2::bankChunk(bank->image)));
  writeText(stateFile, state);

  const std::vector<std::string> exportArgs{
      "/usr/bin/ardour7-export", "-s",   "48000", "-b", "float", "-o", (dir_ / "ardour.wav").string(),
      session.string(),          "ember"};
  testsupport::RunResult exported = runArdour(exportArgs, env_, dir_ / "ardour.wav");
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  const std::vector<float> ardour = readWav(dir_ / "ardour.wav");
  ASSERT_GE(ardour.size(), static_cast<size_t>(4 * kRate));

  // The same file and bank through the player.
  testsupport::writeFile((dir_ / "notes.mid").string(), midiFile());
  const std::string ember = std::string(EMBER_BUILD_DIR) + "/ember";
  testsupport::RunResult imported = runProgram({ember, "import-midi", (dir_ / "notes.mid").string(), "--patches",
                                                (dir_ / "bank.toml").string(), "-o", (dir_ / "notes.bin").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::vector<float> player = leftChannel(
      emberRender({(dir_ / "notes.bin").string(), "--rate", "48000"}, static_cast<uint64_t>(kSeconds) * kRate));

  float peak = 0;
  for (float v : ardour) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.05f) << "the export is silent";
  const std::vector<size_t> heard = onsets(ardour);
  const std::vector<size_t> expected = onsets(player);
  ASSERT_EQ(expected.size(), std::size(kNotes));
  ASSERT_EQ(heard.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Ardour's control frames fall where its run of the plugin puts them: within one frame.
    EXPECT_LE(std::abs(static_cast<long>(heard[i]) - static_cast<long>(expected[i])), kFrameSize + 8) << "note " << i;
    const double f = frequency(player, expected[i]);
    EXPECT_GT(f, 20.0) << "note " << i;
    EXPECT_NEAR(frequency(ardour, heard[i]), f, f * 0.005) << "note " << i;  // a twelfth of a semitone
    // The same sound, the bank's sine at the same level. The first note starts on fresh voices in
    // both, so its waveform matches too; later ones reuse a voice whose phase ran on for as long
    // as the host's control frames put the notes apart.
    EXPECT_NEAR(rms(ardour, heard[i], 4800), rms(player, expected[i], 4800), 0.05 * rms(player, expected[i], 4800))
        << "note " << i;
    if (i == 0) {
      EXPECT_GT(correlation(ardour, heard[i], player, expected[i], 4800), 0.99);
    }
    std::printf("note %zu: player at %zu, %.2f Hz, level %.4f; Ardour at %zu, %.2f Hz, level %.4f\n", i, expected[i], f,
                rms(player, expected[i], 4800), heard[i], frequency(ardour, heard[i]), rms(ardour, heard[i], 4800));
  }
}

}  // namespace
}  // namespace ember::lv2test
