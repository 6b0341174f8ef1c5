// Every verb that reads a song takes a song source as well as a song image, told apart by
// content: the embedded song's source and its compiled image give the same output, and a broken
// source gets the compiler's messages and exit status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "songlib/file_io.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

class SongInputVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ember_song_input_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    const auto bytes = ember::songlib::readFileBytes(path(name));
    return std::string(bytes.begin(), bytes.end());
  }

  Result ember(const std::string& args, const std::string& env = "") const {
    const std::string errFile = path("stderr.txt");
    const std::string cmd = env + " " EMBER_BUILD_DIR "/ember " + args + " 2>" + errFile;
    auto run = ember::testsupport::runShell(cmd);
    return {run.status, std::move(run.out), read("stderr.txt")};
  }

  fs::path dir_;
};

// The output of one verb run on a song: what it wrote to the file out, then its standard
// output, with the song's own name taken out (info names its input).
struct VerbCase {
  const char* what;
  std::string args;  // SONG stands for the song, OUT for the output file
  bool writesFile;
};

std::string substitute(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST_F(SongInputVerbs, SourceAndCompiledImageGiveTheSameOutput) {
  const std::string source = EMBER_SOURCE_DIR "/songs/ember.toml";
  const std::string image = path("ember.bin");
  ASSERT_EQ(ember("compile " + source + " -o " + image).status, 0);
  const VerbCase cases[] = {
      {"info", "info SONG", false},
      {"info --json", "info SONG --json", false},
      {"render", "render SONG --length 1500 --start 20000 --seed 3 -o OUT", true},
      {"render --pcm16 --raw", "render SONG --frames 30000 --pcm16 --raw -o OUT", true},
      {"export-midi", "export-midi SONG -o OUT", true},
      {"decompile", "decompile SONG -o OUT", true},
  };
  for (const VerbCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outputs[2];
    int i = 0;
    for (const std::string& song : {source, image}) {
      const std::string out = path("out" + std::to_string(i));
      const Result r = ember(substitute(substitute(c.args, "SONG", song), "OUT", out));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      outputs[i] = substitute(c.writesFile ? read("out" + std::to_string(i)) : r.out, song, "SONG");
      ++i;
    }
    EXPECT_FALSE(outputs[0].empty());
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the source and its image differ";
  }
  // Play reads the source too and plays it to its end.
  const Result played = ember("play " + source + " --no-ui --start 145000", "EMBER_AUDIO=virtual");
  EXPECT_EQ(played.status, 0) << played.err;
}

TEST_F(SongInputVerbs, ABrokenSourceGetsTheCompilersMessagesInEveryVerb) {
  write("bad.toml", "[song]\ndivision = \"x\"\n");
  const Result compiled = ember("compile " + path("bad.toml") + " -o " + path("out"));
  ASSERT_EQ(compiled.status, 2);
  ASSERT_NE(compiled.err.find("bad.toml:2:12: division must be an integer"), std::string::npos) << compiled.err;
  for (const std::string verb :
       {"info", "info --json", "render -o OUT", "export-midi -o OUT", "decompile -o OUT", "play --no-ui"}) {
    SCOPED_TRACE(verb);
    const size_t space = verb.find(' ');
    const std::string args = verb.substr(0, space) + " " + path("bad.toml") +
                             (space == std::string::npos ? "" : substitute(verb.substr(space), "OUT", path("out")));
    const Result r = ember(args, "EMBER_AUDIO=virtual");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, compiled.err);
    EXPECT_FALSE(fs::exists(path("out")));
  }
}

TEST_F(SongInputVerbs, BinaryThatIsNoImageIsReportedAsAnImage) {
  // Neither text nor an image the loader accepts: the loader's reason, not a TOML parse error.
  write("bad.bin", std::string("\x80\0\0\x01\x02", 5));
  const Result r = ember("info " + path("bad.bin"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad.bin: not a song image: "), std::string::npos) << r.err;
}

}  // namespace
