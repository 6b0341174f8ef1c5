// Test support: child processes on a pseudo-terminal or without one.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace ember::testsupport {

namespace {

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto drop = [&](const std::string& name) {
    std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, name.size() + 1, name + "=") == 0; });
  };
  drop("DISPLAY");
  drop("WAYLAND_DISPLAY");
  for (const std::string& c : changes) {
    const std::string name = c.substr(0, c.find('='));
    drop(name);
    if (c.size() > name.size() + 1) env.push_back(c);
  }
  return env;
}

}  // namespace

Child startChild(const std::vector<std::string>& argvIn, const std::vector<std::string>& envChanges, bool onTerminal) {
  // Everything the child needs is built before the fork: after it, only exec-safe calls.
  std::vector<std::string> env = environmentWith(envChanges);
  std::vector<char*> envp;
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argvIn;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  Child c;
  c.pid = onTerminal ? forkpty(&c.terminal, nullptr, nullptr, nullptr) : fork();
  if (c.pid == 0) {
    if (!onTerminal) {
      setsid();
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
    }
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  c.errors = pipeFds[0];
  return c;
}

std::string readUntil(int fd, const std::string& text, std::chrono::milliseconds limit) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

std::string readAll(int fd) {
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool stillRunning(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void closeChild(Child& child) {
  if (child.terminal >= 0) close(child.terminal);
  if (child.errors >= 0) close(child.errors);
  child.terminal = child.errors = -1;
}

}  // namespace ember::testsupport
