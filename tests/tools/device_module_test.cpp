// The device module: the tool starts without the sound and MIDI libraries, every verb but the
// device ones works without the module, and a missing or foreign module is refused in one line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ember/device_verbs.h"
#include "support/child_process.h"

namespace ember {
namespace {

namespace fs = std::filesystem;
using testsupport::runProgram;

// Checks the split between the tool and its loadable device module from both sides. The fixture
// copies the tool alone to a fresh directory and runs it there as a child process, so each test
// decides what lies beside it, and judges exit status and texts. The other tests work on the build
// directory: one loads the real module into the test process and calls its entry point, and one
// reads the dependencies of both built files.
const std::string kBuild = EMBER_BUILD_DIR;

// A copy of the tool alone in a private directory of its own.
class LoneTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "ember_lone_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and names a real directory only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy_file(kBuild + "/ember", dir_ / "ember");
  }
  void TearDown() override { fs::remove_all(dir_); }

  testsupport::RunResult tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(dir_ / "ember").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {"EMBER_AUDIO=virtual", "SDL_AUDIODRIVER=dummy"}, std::chrono::milliseconds(60000));
  }
  std::string modulePath() const { return (dir_ / tool::DEVICE_MODULE_FILE).string(); }

  fs::path dir_;
};

TEST_F(LoneTool, RendersWithoutTheModuleAndTheDeviceVerbsSayItIsMissing) {
  const auto lone = tool({"render", "--raw", "--length", "1500", "-o", "-"});
  const auto built = runProgram({kBuild + "/ember", "render", "--raw", "--length", "1500", "-o", "-"});
  ASSERT_EQ(lone.status, 0) << lone.err;
  // 1500 ms make 66150 frames at 44100 a second, 8 bytes each: 529200 bytes.
  EXPECT_EQ(lone.out.size(), 8u * 66150u);
  EXPECT_TRUE(lone.out == built.out) << "the lone tool renders other samples";

  for (const char* verb : {"play", "live"}) {
    const auto help = tool({verb, "--help"});
    EXPECT_EQ(help.status, 0) << verb;
    EXPECT_NE(help.out.find("--watch"), std::string::npos) << verb << ": " << help.out;

    const auto run = tool({verb, "--no-ui"});
    EXPECT_EQ(run.status, 1) << verb << ": " << run.err;
    // rfind with start 0 can match only at the front, so this is a starts-with test; the text
    // after the bracket is left open.
    EXPECT_EQ(run.err.rfind(std::string("ember: ") + verb + ": no device module at " + modulePath() + " (", 0), 0u)
        << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST_F(LoneTool, AModuleThatIsNotOursIsRefused) {
  const struct {
    const char* what;
    std::string source;  // copied in as the module; empty: a text file
    std::string reason;
  } cases[] = {
      {"a text file", "", ""},
      {"a shared object without the entry point", kBuild + "/lv2/ember.lv2/ember.so",
       std::string("it has no ") + tool::DEVICE_MODULE_ENTRY},
  };
  for (const auto& c : cases) {
    // copy_file throws when its target exists, so the file of the round before has to go first; in
    // the first round there is nothing to remove, which is no error.
    fs::remove(modulePath());
    if (c.source.empty())
      testsupport::runShell("echo not a module > " + modulePath());
    else
      fs::copy_file(c.source, modulePath());
    const auto run = tool({"play", "--no-ui"});
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.rfind("ember: play: " + modulePath() + " is not a device module of this ember (", 0), 0u)
        << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
  // Runs after the loop, while the shared object of the last case still lies beside the tool.
  EXPECT_EQ(tool({"info"}).status, 0) << "the other verbs work beside a foreign module";
}

// The module's entry point refuses a tool of another build before it reads the options.
TEST(DeviceModule, EntryChecksTheBuildAndTheVerb) {
  void* module = ::dlopen((kBuild + "/" + tool::DEVICE_MODULE_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto* entry = reinterpret_cast<tool::DeviceVerbEntry*>(::dlsym(module, tool::DEVICE_MODULE_ENTRY));
  ASSERT_NE(entry, nullptr);
  char message[256] = "";
  // The refusal also leaves the module's own build text in message, which the second call needs.
  EXPECT_EQ(entry("ember 0.0.0, device verbs 0", "play", nullptr, message, sizeof message),
            tool::DEVICE_MODULE_OTHER_BUILD);
  // Copied because the next call writes its message into the same buffer while it reads this text
  // as its build argument.
  const std::string own = message;
  EXPECT_EQ(own.rfind("ember ", 0), 0u) << own;
  EXPECT_NE(own.find(", device verbs "), std::string::npos) << own;

  const tool::PlayOptions options;
  EXPECT_EQ(entry(own.c_str(), "dance", &options, message, sizeof message), 1);
  EXPECT_STREQ(message, "the device module has no verb dance");
}

// Only the module links the sound and MIDI libraries.
TEST(DeviceModule, OnlyTheModuleNeedsTheDeviceLibraries) {
  const auto tool = testsupport::runShell("readelf -d " + kBuild + "/ember");
  // The local variable tool does not hide the namespace here: variables are passed over when a
  // name before :: is looked up.
  const auto module = testsupport::runShell("readelf -d " + kBuild + "/" + tool::DEVICE_MODULE_FILE);
  ASSERT_EQ(tool.status, 0) << tool.err;
  ASSERT_EQ(module.status, 0) << module.err;
  // Shows that readelf printed its list in the expected form; without this, the absence checks
  // below would pass on output they cannot match.
  EXPECT_NE(tool.out.find("(NEEDED)             Shared library: [libc.so"), std::string::npos) << tool.out;
  for (const char* library : {"[libSDL2", "[libjack", "[librtmidi"}) {
    EXPECT_EQ(tool.out.find(library), std::string::npos) << library << " in\n" << tool.out;
    EXPECT_NE(module.out.find(library), std::string::npos) << library << " not in\n" << module.out;
  }
}

}  // namespace
}  // namespace ember
