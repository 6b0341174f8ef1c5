// Test support: child processes on a pseudo-terminal or without one.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <utility>

namespace ember::testsupport {

namespace {

// Changes apply in order, each dropping the earlier entry of its name first, so the last one given
// for a name wins.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto drop = [&](const std::string& name) {
    // The "=" is part of the match, so dropping HOME tests five characters against "HOME=" and
    // leaves HOMEDIR=x alone.
    std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, name.size() + 1, name + "=") == 0; });
  };
  // Dropped before the loop, so that a change can still set either one again.
  drop("DISPLAY");
  drop("WAYLAND_DISPLAY");
  for (const std::string& c : changes) {
    const std::string name = c.substr(0, c.find('='));
    drop(name);
    // "TERM=" has 5 characters, not more than 4 + 1, so it only removes; "TERM=x" has 6 and is
    // added.
    if (c.size() > name.size() + 1) env.push_back(c);
  }
  return env;
}

// A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Ends a child that has not been reaped: SIGTERM to it and its process group (a session
// leader's group holds what it started), SIGKILL once grace has passed, then the reap.
void endChild(Child& child, std::chrono::milliseconds grace) {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (child.pid <= 0 || child.reaped) return;
  const int first = grace.count() > 0 ? SIGTERM : SIGKILL;
  // The negative pid addresses the group; the second call reaches a child that has not yet become
  // a group leader.
  kill(-child.pid, first);
  kill(child.pid, first);
  const auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  pid_t r = 0;
  while ((r = waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (r == 0) {
    kill(-child.pid, SIGKILL);
    kill(child.pid, SIGKILL);
    r = waitpid(child.pid, &status, 0);
  }
  child.reaped = true;
  child.status = r == child.pid ? statusOf(status) : -1;
}

}  // namespace

Child startChild(const std::vector<std::string>& argvIn, const std::vector<std::string>& envChanges, bool onTerminal,
                 bool captureOutput) {
  // Everything the child needs is built before the fork: after it, only exec-safe calls.
  std::vector<std::string> env = environmentWith(envChanges);
  // These pointers refer into the strings of env, which must stay unchanged until execve.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argvIn;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int errPipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies dup2 makes lack
  // the flag and survive.
  if (pipe2(errPipe, O_CLOEXEC) != 0) return {};
  int outPipe[2] = {-1, -1};
  if (captureOutput && !onTerminal && pipe2(outPipe, O_CLOEXEC) != 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    return {};
  }
  Child c;
  c.pid = onTerminal ? forkpty(&c.terminal, nullptr, nullptr, nullptr) : fork();
  if (c.pid == 0) {
    if (!onTerminal) {
      // Makes the child leader of a group numbered by its pid, which is what endChild signals.
      setsid();
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(outPipe[1] >= 0 ? outPipe[1] : null, 1);
    }
    // Comes after forkpty has put stderr on the terminal, so errors are split off in both modes.
    dup2(errPipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held this write end, reading the errors would never meet the end of the
  // stream.
  close(errPipe[1]);
  c.errors = errPipe[0];
  if (outPipe[1] >= 0) {
    close(outPipe[1]);
    c.output = outPipe[0];
  }
  if (c.pid < 0) closeChild(c);
  return c;
}

// Searches everything gathered so far, so text split across two reads is found; the result may run
// past it.
std::string readUntil(int fd, const std::string& text, std::chrono::milliseconds limit) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the limit is checked even when the child stays silent.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// Has no time limit: it blocks until the stream ends or a read fails.
std::string readAll(int fd) {
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

int waitExit(Child& child, std::chrono::milliseconds limit) {
  if (child.pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The child is checked before the clock, so one that has already ended yields its status even
  // with a limit of 0.
  while (stillRunning(child)) {
    if (std::chrono::steady_clock::now() > end) {
      endChild(child, std::chrono::milliseconds(0));
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child.status;
}

bool stillRunning(Child& child) {
  if (child.pid <= 0 || child.reaped) return false;
  int status = 0;
  const pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == 0) return true;
  child.reaped = true;
  child.status = r == child.pid ? statusOf(status) : -1;
  return false;
}

bool setTerminalSize(const Child& child, int cols, int rows) {
  winsize w{};
  w.ws_col = static_cast<unsigned short>(cols);
  w.ws_row = static_cast<unsigned short>(rows);
  return ioctl(child.terminal, TIOCSWINSZ, &w) == 0;
}

// Each descriptor becomes -1, so a second call does nothing.
void closeChild(Child& child) {
  for (int* fd : {&child.terminal, &child.errors, &child.output}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    // The source is left with -1 everywhere, so its destructor neither signals the child nor
    // closes its descriptors.
    pid = std::exchange(other.pid, -1);
    terminal = std::exchange(other.terminal, -1);
    errors = std::exchange(other.errors, -1);
    output = std::exchange(other.output, -1);
    reaped = std::exchange(other.reaped, false);
    status = std::exchange(other.status, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid > 0 && !reaped) endChild(*this, std::chrono::milliseconds(2000));
  closeChild(*this);
  pid = -1;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges,
                     std::chrono::milliseconds limit) {
  Child c = startChild(argv, envChanges, false, true);
  RunResult r;
  if (c.pid <= 0) return r;
  // Both pipes are drained together until both close: a child that fills one while the test
  // reads the other would stall.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string* into[2] = {&r.out, &r.err};
  int fds[2] = {c.output, c.errors};
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < end) {
    // poll skips a negative descriptor, so a stream that has ended drops out while the other is
    // still read.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0 || p[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[k], buf, sizeof buf);
      if (n > 0) {
        into[k]->append(buf, static_cast<size_t>(n));
      } else {
        fds[k] = -1;  // closed by closeChild below
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Waits only for what remains: streams ending after 3 s of 120 leave 117 s. A negative rest
  // becomes 0.
  r.status = waitExit(c, std::max(left, std::chrono::milliseconds(0)));
  return r;
}

RunResult runShell(const std::string& command, std::chrono::milliseconds limit) {
  return runProgram({"/bin/sh", "-c", command}, {}, limit);
}

// Quotes mean nothing here: a "b c" gives three words.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace ember::testsupport
