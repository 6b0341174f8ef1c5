// The test support's child guard: a child that a test leaves behind (an ASSERT returned, the
// child ignores SIGTERM, it started children of its own) is ended and reaped all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using ember::testsupport::Child;
using ember::testsupport::startChild;

// Whether pid is no child of ours any more: reaped (waitpid knows nothing of it).
bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether pid has ended (no such process, or one that is dead and waits for init to reap it),
// waiting up to a second.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state) || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ChildGuard, EndsAndReapsWhatLeavesTheScopeStillRunning) {
  const struct {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"plain child", {"/bin/sleep", "60"}},
      {"ignores SIGTERM", {"/bin/sh", "-c", "trap '' TERM; sleep 60 & wait; sleep 60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = -1;
    {
      Child child = startChild(c.argv, {}, false);
      ASSERT_GT(child.pid, 0);
      pid = child.pid;
      std::this_thread::sleep_for(50ms);  // the trap is set
      EXPECT_TRUE(ember::testsupport::stillRunning(child));
    }
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(ChildGuard, EndsWhatTheChildStartedInItsSession) {
  pid_t grandchild = -1;
  {
    Child child = startChild({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, {}, false, true);
    ASSERT_GT(child.pid, 0);
    grandchild = std::stoi(ember::testsupport::readUntil(child.output, "\n"));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended(grandchild));
}

TEST(ChildGuard, MovedGuardEndsTheChildOnce) {
  pid_t pid = -1;
  {
    Child outer;
    {
      Child inner = startChild({"/bin/sleep", "60"}, {}, false);
      pid = inner.pid;
      outer = std::move(inner);
    }
    EXPECT_TRUE(ember::testsupport::stillRunning(outer)) << "the moved-from guard must not end it";
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildGuard, RunProgramCapturesBothStreamsAndBoundsAHungChild) {
  const auto ok = ember::testsupport::runProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(ok.status, 3);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");
  const auto hung = ember::testsupport::runProgram({"/bin/sleep", "60"}, {}, 200ms);
  EXPECT_EQ(hung.status, -1);
}

}  // namespace
