// Test support: run a program as a person would, on a pseudo-terminal or detached from any
// terminal, with its stderr apart, and wait for its end without hanging the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ember::testsupport {

struct Child {
  pid_t pid = -1;
  int terminal = -1;  // the pty's master side, or -1
  int errors = -1;    // the read end of the child's stderr
};

// Starts argv with this process's environment changed by envChanges ("NAME=VALUE" sets,
// "NAME=" removes; DISPLAY and WAYLAND_DISPLAY are removed unless set there). Its stderr goes
// to a pipe; if onTerminal everything else goes to a new pseudo-terminal that becomes its
// controlling terminal, otherwise it runs in a new session without one, stdin and stdout on
// /dev/null. pid is -1 on failure.
Child startChild(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges, bool onTerminal);

// Reads fd until what it has read contains text, the stream ends or limit passes.
std::string readUntil(int fd, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
std::string readAll(int fd);

// The exit status (128 + the signal for a child killed by one), or -1 if the child still runs
// after limit, when it is killed: the limit only keeps a hung child from hanging the test.
int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
bool stillRunning(pid_t pid);

// Closes the child's descriptors.
void closeChild(Child& child);

}  // namespace ember::testsupport
