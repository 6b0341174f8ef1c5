// Test support: run a program as a person would, on a pseudo-terminal or detached from any
// terminal, with its stderr apart, and wait for its end without hanging the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ember::testsupport {

// A started child process. It owns the child: whatever path leaves the scope (an ASSERT that
// returns, an exception), the destructor ends a child still running (SIGTERM to its process
// group, SIGKILL after a short grace) and reaps it, then closes the descriptors. Move-only.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t started) : pid(started) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid = -1;
  int terminal = -1;  // the pty's master side, or -1
  int errors = -1;  // the read end of the child's stderr
  int output = -1;  // the read end of the child's stdout, when captured, or -1

  // Set once the child has been reaped: its exit status (128 + the signal for one killed by it).
  bool reaped = false;
  int status = -1;

 private:
  void release();
};

// Starts argv with this process's environment changed by envChanges ("NAME=VALUE" sets,
// "NAME=" removes; DISPLAY and WAYLAND_DISPLAY are removed unless set there). Its stderr goes
// to a pipe; if onTerminal everything else goes to a new pseudo-terminal that becomes its
// controlling terminal, otherwise it runs in a new session without one, stdin on /dev/null and
// stdout on /dev/null (or a pipe, if captureOutput). pid is -1 on failure.
Child startChild(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges, bool onTerminal,
                 bool captureOutput = false);

// Reads fd until what it has read contains text, the stream ends or limit passes.
std::string readUntil(int fd, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
std::string readAll(int fd);

// The exit status (128 + the signal for a child killed by one), or -1 if the child still runs
// after limit, when it is killed: the limit only keeps a hung child from hanging the test.
int waitExit(Child& child, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// Whether the child has not ended yet (one that has is reaped here, its status kept).
bool stillRunning(Child& child);

// Gives the child's pseudo-terminal a size of cols x rows, as a resized window does; false on
// failure.
bool setTerminalSize(const Child& child, int cols, int rows);

// Closes the child's descriptors (the destructor does it too).
void closeChild(Child& child);

// A program run to its end, no terminal: its exit status (-1 if it outlasted limit and was
// killed), stdout and stderr, read side by side so that neither pipe can fill and stall it.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges = {},
                     std::chrono::milliseconds limit = std::chrono::milliseconds(120000));

// command run by /bin/sh -c through runProgram, for tests that need the shell's redirections.
RunResult runShell(const std::string& command, std::chrono::milliseconds limit = std::chrono::milliseconds(120000));

// A command line split at spaces, for tests that write argument lists as one string.
std::vector<std::string> words(const std::string& line);

}  // namespace ember::testsupport
