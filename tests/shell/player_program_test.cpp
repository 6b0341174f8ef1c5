// ember-player as a person meets it: the notice on a terminal, in an X display or nowhere,
// how it is dismissed, what reaches stderr, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/embedded_song.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(EMBER_BUILD_DIR) + "/ember-player";

using ember::testsupport::Child;
using ember::testsupport::readAll;
using ember::testsupport::readUntil;
using ember::testsupport::stillRunning;
using ember::testsupport::waitExit;

Child start(const std::vector<std::string>& env, bool onTerminal) {
  return ember::testsupport::startChild({kProgram}, env, onTerminal);
}

const std::string kNothingHeard = "ember-player: no audio device could be opened; nothing will be heard\n";

TEST(PlayerProgram, TerminalNoticeShowsTitleAndCreditAndEnterEndsWithStatusOne) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string stderrText;
  };
  const Case cases[] = {
      {"dummy driver: plays silently", {"SDL_AUDIODRIVER=dummy"}, ""},
      // A card that no machine has: ALSA fails there, and reports it on stderr unless kept quiet.
      {"ALSA without its card", {"SDL_AUDIODRIVER=alsa", "AUDIODEV=hw:NoSuchCard"}, kNothingHeard},
      {"no such driver", {"SDL_AUDIODRIVER=none-such"}, kNothingHeard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = start(c.env, true);
    ASSERT_GT(child.pid, 0);
    const std::string shown = readUntil(child.terminal, "[ OK ]");
    EXPECT_NE(shown.find(ember::embeddedSongTitle), std::string::npos) << shown;
    EXPECT_NE(shown.find(ember::embeddedSongAuthor), std::string::npos) << shown;
    ASSERT_NE(shown.find("[ OK ]"), std::string::npos) << shown;
    std::this_thread::sleep_for(200ms);  // it keeps playing while the notice is up
    EXPECT_TRUE(stillRunning(child));
    ASSERT_EQ(write(child.terminal, "\r", 1), 1);
    EXPECT_EQ(waitExit(child), 1);
    EXPECT_EQ(readAll(child.errors), c.stderrText);
    ember::testsupport::closeChild(child);
  }
}

TEST(PlayerProgram, SignalsDismissTheNotice) {
  const struct {
    const char* what;
    bool onTerminal;
    int signal;
  } cases[] = {
      {"no terminal, SIGTERM", false, SIGTERM},
      {"no terminal, SIGINT", false, SIGINT},
      {"terminal, SIGINT", true, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = start({"SDL_AUDIODRIVER=dummy"}, c.onTerminal);
    ASSERT_GT(child.pid, 0);
    if (c.onTerminal) {
      ASSERT_NE(readUntil(child.terminal, "[ OK ]").find("[ OK ]"), std::string::npos);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stillRunning(child)) << "the notice did not wait";
    kill(child.pid, c.signal);
    EXPECT_EQ(waitExit(child), 1);
    EXPECT_EQ(readAll(child.errors), "");
    ember::testsupport::closeChild(child);
  }
}

// An X server of our own for the message box; skipped where Xvfb or xwininfo is missing.
class XDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ember::testsupport::runShell("command -v Xvfb >/dev/null && command -v xwininfo >/dev/null").status != 0)
      GTEST_SKIP() << "Xvfb or xwininfo not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    server_ = Child(fork());
    if (server_.pid == 0) {
      const std::string fd = std::to_string(fds[1]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    const std::string number = readUntil(fds[0], "\n");
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  void TearDown() override {
    if (server_.pid > 0) {
      kill(server_.pid, SIGTERM);
      waitExit(server_);
    }
  }
  // Whether a top-level window carries the title, polled for up to limit.
  bool windowShown(const std::string& title, std::chrono::milliseconds limit) {
    const std::string command = "DISPLAY=" + display_ + " xwininfo -root -tree 2>/dev/null | grep -qF '\"" + title +
                                "\"'";
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (ember::testsupport::runShell(command, 5000ms).status == 0) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  Child server_;  // ends the server on every path, ASSERTs in SetUp included
  std::string display_;
};

TEST_F(XDisplay, MessageBoxCarriesTheTitleAndGoesWithTheProgram) {
  Child child = start({"SDL_AUDIODRIVER=dummy", "DISPLAY=" + display_}, false);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(windowShown(ember::embeddedSongTitle, 10000ms)) << readUntil(child.errors, "\n", 1000ms);
  ASSERT_TRUE(stillRunning(child));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child), 1);
  EXPECT_EQ(readAll(child.errors), "");
  ember::testsupport::closeChild(child);
  // The box lives in a process of its own: it must not outlast the program.
  const std::string gone = "DISPLAY=" + display_ + " xwininfo -root -tree | grep -qF '\"" +
                           std::string(ember::embeddedSongTitle) + "\"'";
  bool stillThere = true;
  for (int i = 0; i < 100 && stillThere; ++i) {
    stillThere = ember::testsupport::runShell(gone, 5000ms).status == 0;
    if (stillThere) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(stillThere);
}

TEST_F(XDisplay, ClickingOkEndsWithStatusOne) {
  if (ember::testsupport::runShell("command -v xdotool >/dev/null").status != 0)
    GTEST_SKIP() << "xdotool not installed";
  Child child = start({"SDL_AUDIODRIVER=dummy", "DISPLAY=" + display_}, false);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(windowShown(ember::embeddedSongTitle, 10000ms)) << readUntil(child.errors, "\n", 1000ms);
  // The button sits centred near the bottom of the box: click there, found from the geometry
  // that xwininfo lists as WIDTHxHEIGHT+X+Y after the title. A window can be listed before it
  // takes clicks (a loaded machine shows that): the click is repeated until the program ends.
  const std::string list = "DISPLAY=" + display_ + " xwininfo -root -tree";
  const auto end = std::chrono::steady_clock::now() + 10000ms;
  while (stillRunning(child) && std::chrono::steady_clock::now() < end) {
    const std::string tree = ember::testsupport::runShell(list, 5000ms).out;
    const size_t at = tree.find(std::string("\"") + ember::embeddedSongTitle + "\"");
    if (at == std::string::npos) break;  // gone: the program is ending
    int w = 0, h = 0, x = 0, y = 0;
    const std::string line = tree.substr(at, tree.find('\n', at) - at);
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(')') + 1, " %dx%d+%d+%d", &w, &h, &x, &y), 4) << line;
    const std::string click = "DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(x + w / 2) + " " +
                              std::to_string(y + h - 28) + " click 1";
    ember::testsupport::runShell(click, 5000ms);
    for (int i = 0; i < 10 && stillRunning(child); ++i) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(waitExit(child), 1);
  ember::testsupport::closeChild(child);
}

// The picture of the notice in docs/audio.md is taken here, from the program as it is, so that
// it cannot go stale: the shot goes to the build's pictures folder, and `make pictures` puts it
// in docs/ (a test never writes into the source tree).
TEST_F(XDisplay, NoticePictureForTheDocs) {
  if (ember::testsupport::runShell(
          "command -v xwd >/dev/null && command -v xwdtopnm >/dev/null && command -v pnmtopng >/dev/null")
          .status != 0) {
    GTEST_SKIP() << "xwd or netpbm not installed";
  }
  Child child = start({"SDL_AUDIODRIVER=dummy", "DISPLAY=" + display_}, false);  // ended by its guard
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(windowShown(ember::embeddedSongTitle, 10000ms)) << readUntil(child.errors, "\n", 1000ms);
  std::this_thread::sleep_for(500ms);  // drawn once mapped
  const std::string pictures = std::string(EMBER_BUILD_DIR) + "/pictures";
  ::mkdir(pictures.c_str(), 0777);
  const std::string shot = pictures + "/notice-xvfb.png";
  const std::string take = "DISPLAY=" + display_ + " xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '" + shot +
                           "'";
  ASSERT_EQ(ember::testsupport::runShell(take, 10000ms).status, 0);
  std::ifstream in(shot, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(png.size(), 200u);
  ASSERT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
