// Where the verbs' outputs go and what they read, run as the built tool: streams written in place
// (standard output, FIFOs, devices, links to them), regular files replaced through links, never
// over an input; temporary files removed on the usual signals; lengths and reads with limits and
// plain one-line messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "songlib/file_io.h"
#include "support/child_process.h"
#include "support/player_songs.h"

namespace ember {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kTool = std::string(EMBER_BUILD_DIR) + "/ember";

struct ToolRun {
  int status;
  std::string out, err;
};

// The child ends and is reaped on every path out of a test (Child's destructor does it).
struct ChildGuard {
  testsupport::Child child;
};

// Reads a FIFO from a thread until the writer has gone and the test says the run is over, so
// that neither a missing writer nor a replaced FIFO can hang the test.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) : thread_([this, path] { read(path); }) {}
  Bytes finish() {
    done_ = true;
    thread_.join();
    return bytes_;
  }

 private:
  void read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    uint8_t buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes_.insert(bytes_.end(), buf, buf + n);
      } else if (done_) {
        break;
      } else if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::close(fd);
  }
  std::atomic<bool> done_{false};
  Bytes bytes_;
  std::thread thread_;
};

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("ember_outputs_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    song_ = path("song.bin");
    testsupport::writeFile(song_, songlib::encodeSong(testsupport::shortMusicSong()));
    ASSERT_EQ(ember("decompile " + song_ + " -o " + path("song.toml")).status, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  ToolRun ember(const std::string& args, const std::string& env = "") const {
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    const std::string cmd = env + " " + kTool + " " + args + " >" + out + " 2>" + err;
    ToolRun r{testsupport::runShell(cmd).status, "", ""};
    const Bytes o = testsupport::readFile(out), e = testsupport::readFile(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
  }

  // Temporary files the writers left in the folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name[0] == '.') names.push_back(name);
    }
    return names;
  }

  fs::path dir_;
  std::string song_;
};

// Each verb's output, as "-o TARGET" completes the command.
struct VerbCase {
  const char* name;
  std::string command;
};

std::vector<VerbCase> verbCases(const std::string& song, const std::string& source) {
  return {
      {"render", "render " + song + " --frames 20000"},
      {"render --pcm16", "render " + song + " --frames 20000 --pcm16"},
      {"compile", "compile " + source},
      {"decompile", "decompile " + song},
      {"export-midi", "export-midi " + song},
      {"extract", "extract"},
  };
}

TEST_F(Outputs, StreamsAreWrittenInPlaceAndLinksToFilesReplaceTheFile) {
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  for (const VerbCase& v : verbCases(song_, path("song.toml"))) {
    SCOPED_TRACE(v.name);
    const ToolRun plain = ember(v.command + " -o " + path("plain"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Bytes expected = testsupport::readFile(path("plain"));
    ASSERT_FALSE(expected.empty());

    // Standard output.
    const ToolRun out = ember(v.command + " -o -");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), expected);

    // A FIFO, and a symlink to it: the reader gets everything, the FIFO stays a FIFO.
    fs::remove(path("fifo"));
    fs::remove(path("fifo-link"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(path("fifo"), path("fifo-link"));
    for (const char* target : {"fifo", "fifo-link"}) {
      FifoReader reader(path("fifo"));
      const ToolRun r = ember(v.command + " -o " + path(target));
      const Bytes got = reader.finish();
      EXPECT_EQ(r.status, 0) << target << ": " << r.err;
      EXPECT_EQ(got, expected) << target;
      EXPECT_TRUE(fs::is_fifo(path("fifo"))) << target;
      EXPECT_TRUE(fs::is_symlink(path("fifo-link"))) << target;
    }

    // A device node of the test's own (the null device's numbers): still a device afterwards.
    if (root) {
      const ToolRun r = ember(v.command + " -o " + path("null"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_character_file(path("null")));
    }

    // A symlink to a regular file: the file gets the output, the link stays a link.
    testsupport::writeFile(path("file"), {1, 2, 3});
    fs::remove(path("file-link"));
    fs::create_symlink("file", path("file-link"));
    const ToolRun r = ember(v.command + " -o " + path("file-link"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path("file-link")));
    EXPECT_EQ(testsupport::readFile(path("file")), expected);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(Outputs, OutputOverAnInputIsRefused) {
  fs::create_symlink("song.bin", path("song-link"));
  ASSERT_EQ(ember("export-midi " + song_ + " -o " + path("song.mid")).status, 0);
  const struct {
    std::string command;
    std::string input;
  } cases[] = {
      {"compile " + path("song.toml") + " -o " + path("song.toml"), path("song.toml")},
      {"decompile " + song_ + " -o " + song_, song_},
      {"export-midi " + song_ + " -o " + path("song-link"), song_},
      {"render " + path("song-link") + " -o " + song_, song_},
      {"import-midi " + path("song.mid") + " --patches " + path("song.toml") + " -o " + path("song.mid"),
       path("song.mid")},
      {"import-midi " + path("song.mid") + " --patches " + path("song.toml") + " -o " + path("song.toml"),
       path("song.toml")},
  };
  for (const auto& c : cases) {
    const Bytes before = testsupport::readFile(c.input);
    const ToolRun r = ember(c.command);
    EXPECT_EQ(r.status, 2) << c.command << "\n" << r.err;
    EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(c.input), before) << c.command;
  }
}

// A song whose only note-off lies 2^24 - 1 ticks ahead: 18.2 hours at 120 bpm.
std::string writeEndlessSong(const std::string& file) {
  songlib::SongModel m = songlib::makeSong(128, 500000);
  m.addNote(0, 0, 60, 100, 0xFFFFFF);
  testsupport::writeFile(file, songlib::encodeSong(m));
  return file;
}

TEST_F(Outputs, SignalsRemoveTheTemporaryFile) {
  const std::string song = writeEndlessSong(path("endless.bin"));
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    // No core file from SIGQUIT: the shell sets the limit, then becomes the tool.
    ChildGuard g{testsupport::startChild(
        {"/bin/sh", "-c", "ulimit -c 0; exec " + kTool + " render " + song + " --raw -o " + path("out.raw")}, {},
        false)};
    ASSERT_GT(g.child.pid, 0);
    // Long renders say how long they will be before they start.
    EXPECT_NE(testsupport::readUntil(g.child.errors, "\n").find("rendering 18:12:15 of audio"), std::string::npos);
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
      started = !leftovers().empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started) << "no temporary file appeared";
    ::kill(g.child.pid, sig);
    EXPECT_EQ(testsupport::waitExit(g.child), 128 + sig);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(path("out.raw")));
  }
}

TEST_F(Outputs, LengthsOutsideTheirLimitsAreRefusedBeforeRendering) {
  const std::string endless = writeEndlessSong(path("endless.bin"));
  const struct {
    std::string args;
    const char* message;
  } cases[] = {
      {"--frames -1", "--frames must not be negative"},
      {"--length -1", "--length must not be negative"},
      {"--frames 600000000", "would pass the 4 GiB a WAV file can hold"},
      {"--frames 1200000000 --pcm16", "would pass the 4 GiB a WAV file can hold"},
  };
  for (const auto& c : cases) {
    const ToolRun r = ember("render " + song_ + " " + c.args + " -o " + path("out.wav"));
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(fs::exists(path("out.wav")));
  }
  const ToolRun r = ember("render " + endless + " -o " + path("out.wav"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("18:12:"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("out.wav")));
}

// The float header carries the extension size of a non-PCM format: sox reads it without a
// warning, from a file and from a stream of unknown length.
TEST_F(Outputs, FloatWavReadsWithoutWarnings) {
  ASSERT_EQ(ember("render " + song_ + " -o " + path("out.wav")).status, 0);
  for (const std::string& cmd :
       {"sox " + path("out.wav") + " -n stat", kTool + " render " + song_ + " -o - | sox -t wav - -n stat"}) {
    const testsupport::RunResult run = testsupport::runShell(cmd + " 2>&1");
    const std::string& text = run.out;
    EXPECT_EQ(run.status, 0) << cmd << "\n" << text;
    EXPECT_EQ(text.find("WARN wav"), std::string::npos) << cmd << "\n" << text;  // the format's reader
    EXPECT_NE(text.find("Samples read"), std::string::npos) << cmd << "\n" << text;
  }
}

TEST_F(Outputs, ReadsWithLimitsAndPlainReasons) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A FIFO without a writer is given up on.
  try {
    songlib::readFileBytes(path("fifo"), 1000, 200);
    ADD_FAILURE() << "read a FIFO without a writer";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("a FIFO with no writer"), std::string::npos) << e.what();
  }
  // Over the cap: refused, whether the size is known (a file) or not (a device).
  Bytes image = testsupport::readFile(song_);
  image.resize(image.size() + 5000);  // padded
  testsupport::writeFile(path("padded.bin"), image);
  for (const std::string& file : {path("padded.bin"), std::string("/dev/zero")}) {
    try {
      songlib::readFileBytes(file, 4096);
      ADD_FAILURE() << file;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("larger than 4096 bytes"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(songlib::readSongImageFile(path("padded.bin"), 4096), std::runtime_error);
  testsupport::writeFile(path("zeros.bin"), Bytes(1 << 20, 0));

  const struct {
    std::string args;
    const char* message;
  } cases[] = {
      {"info " + dir_.string(), ": Is a directory"},
      {"info /dev/zero", "/dev/zero: larger than"},  // a device is read once, within the cap
      {"info " + path("zeros.bin"), "zeros.bin: not a song image: division 0 at byte 0"},
      {"compile /dev/zero -o " + path("x"), "/dev/zero: larger than"},
      {"info " + path("missing"), "missing: No such file or directory"},
      {"render -o \"\"", "--output: must name a file, or - for standard output"},
      {"render --frames", "render: --frames"},
      {"render " + song_, "render: --output is required"},
  };
  for (const auto& c : cases) {
    const ToolRun r = ember(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("ember: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }

  // A FIFO with a writer is read as a file.
  std::thread writer([&] {
    const int fd = ::open(path("fifo").c_str(), O_WRONLY);
    const Bytes bytes = testsupport::readFile(song_);
    if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "write";
    if (fd >= 0) ::close(fd);
  });
  const ToolRun r = ember("info " + path("fifo"));
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("division 96"), std::string::npos) << r.out;
}

TEST_F(Outputs, AFullDeviceSaysSoAndStaysADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(::mknod(path("full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
  for (const std::string& verb : {"render " + song_, std::string("extract"), "decompile " + song_}) {
    const ToolRun r = ember(verb + " -o " + path("full"));
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_NE(r.err.find("full: No space left on device"), std::string::npos) << verb << ": " << r.err;
    EXPECT_TRUE(fs::is_character_file(path("full")));
  }
}

// What a render wrote on a terminal (its stderr there too: the helper keeps the child's own
// stderr apart), read to the end so that the terminal never fills.
std::string renderOnTerminal(const std::string& args) {
  ChildGuard g{testsupport::startChild({"/bin/sh", "-c", "exec " + kTool + " render " + args + " 2>&1"}, {}, true)};
  EXPECT_GT(g.child.pid, 0);
  if (g.child.pid <= 0) return "";
  std::string seen = testsupport::readUntil(g.child.terminal, "\x01never", std::chrono::milliseconds(120000));
  EXPECT_EQ(testsupport::waitExit(g.child), 0) << seen;
  return seen;
}

// Three seconds of audio into a pipe whose reader sleeps two seconds first (the pipe fills long
// before) take the render over a second however fast the engine is, in a sanitizer build too
// (its messages go to the terminal, /dev/tty, as its output goes to the pipe); half a second of
// audio into a file does not.
TEST_F(Outputs, ProgressBarOnATerminalOnlyForRendersOverASecond) {
  const std::string slowReader = "--length 3000 --raw -o - 2>/dev/tty | (sleep 2; cat >/dev/null)";
  EXPECT_NE(renderOnTerminal(slowReader).find('%'), std::string::npos);
  EXPECT_EQ(renderOnTerminal("--length 500 -o " + path("out.wav")).find('%'), std::string::npos);
}

TEST_F(Outputs, AnUnknownAudioChoiceIsNamed) {
  const ToolRun r = ember("play " + song_ + " --no-ui --start 2500", "EMBER_AUDIO=cards SDL_AUDIODRIVER=dummy");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("EMBER_AUDIO=\"cards\" is not one of sdl, sdl-or-virtual, virtual"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ember
