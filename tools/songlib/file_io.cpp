// File reading with a cap and plain reasons, and outputs written where their path leads: streams
// in place, regular files through a temporary file that a signal or a failure removes.
#include "songlib/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ember::songlib {

namespace {

[[noreturn]] void failWith(const std::string& path, const std::string& why) {
  throw std::runtime_error(path + ": " + why);
}
[[noreturn]] void failErrno(const std::string& path, int error) { failWith(path, std::strerror(error)); }

// ---- Reading ----

// An open input: a descriptor in blocking mode, with the file's size when it is a regular file.
struct Input {
  int fd = -1;
  bool regular = false;
  uint64_t size = 0;
  ~Input() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens without blocking (a FIFO's open would wait for a writer for ever), refuses directories,
// waits at most fifoWaitMs for a FIFO's writer to send something, then reads in blocking mode.
void openInput(const std::string& path, int fifoWaitMs, Input& in) {
  in.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in.fd < 0) failErrno(path, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) failErrno(path, errno);
  if (S_ISDIR(st.st_mode)) failErrno(path, EISDIR);
  in.regular = S_ISREG(st.st_mode);
  in.size = static_cast<uint64_t>(st.st_size);
  if (S_ISFIFO(st.st_mode)) {
    pollfd p{in.fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, fifoWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      failWith(path, "a FIFO with no writer (waited " + std::to_string(fifoWaitMs / 1000) + " s)");
    }
  }
  const int flags = ::fcntl(in.fd, F_GETFL);
  if (flags < 0 || ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) failErrno(path, errno);
}

// Up to size bytes into out; fewer only at the end of the input.
size_t readUpTo(const std::string& path, Input& in, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(in.fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

[[noreturn]] void failTooLarge(const std::string& path, uint64_t maxBytes, const char* what) {
  failWith(path, std::string("larger than ") + std::to_string(maxBytes) + " bytes, " + what);
}

// The rest of the input after what out already holds, refusing more than maxBytes in all.
void readRest(const std::string& path, Input& in, std::vector<uint8_t>& out, uint64_t maxBytes, const char* what) {
  if (in.regular && in.size > maxBytes) failTooLarge(path, maxBytes, what);
  for (;;) {
    const size_t have = out.size();
    const uint64_t room = maxBytes + 1 - have;  // one byte past the cap shows that there is more
    const size_t step = static_cast<size_t>(std::min<uint64_t>(room, uint64_t{1} << 20));
    out.resize(have + step);
    const size_t got = readUpTo(path, in, out.data() + have, step);
    out.resize(have + got);
    if (out.size() > maxBytes) failTooLarge(path, maxBytes, what);
    if (got < step) return;
  }
}

constexpr size_t HEADER_BYTES = 12;  // division, song length, tempo count
constexpr uint64_t TEMPO_ENTRY_BYTES = 10;  // one tempo map entry, over its planes

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---- Signal cleanup of temporary files ----

constexpr int kTempSlots = 4;
constexpr size_t kTempPathMax = 4096;
char gTempPaths[kTempSlots][kTempPathMax];
volatile std::sig_atomic_t gTempUsed[kTempSlots];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Async-signal-safe: unlink of paths written before their slot was marked, then the default
// action by re-raising the signal.
extern "C" void removeTempsAndRaise(int sig) {
  for (int i = 0; i < kTempSlots; ++i) {
    if (gTempUsed[i]) ::unlink(gTempPaths[i]);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Installed once, for each signal whose action is still the default (an ignored SIGHUP under
// nohup stays ignored, a handler of the program's own stays).
void installCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = removeTempsAndRaise;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

int claimTempSlot(const std::string& temp) {
  if (temp.size() >= kTempPathMax) return -1;
  installCleanupHandlers();
  for (int i = 0; i < kTempSlots; ++i) {
    if (gTempUsed[i]) continue;
    std::memcpy(gTempPaths[i], temp.c_str(), temp.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the path is complete before it is used
    gTempUsed[i] = 1;
    return i;
  }
  return -1;
}

void releaseTempSlot(int& slot) {
  if (slot >= 0) gTempUsed[slot] = 0;
  slot = -1;
}

// Blocks the cleanup signals for its lifetime: between a rename and the release of the slot a
// signal must not remove the file that now has the target's name.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// The file a path finally names: symlinks followed one by one (a dangling link names the file it
// would create). Gives up after 40 links, as the system does.
std::string followLinks(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    std::error_code ec;
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) failWith(path, ec.message());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  failErrno(path, ELOOP);
}

}  // namespace

std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t maxBytes, int fifoWaitMs) {
  Input in;
  openInput(path, fifoWaitMs, in);
  std::vector<uint8_t> out;
  readRest(path, in, out, maxBytes, "more than the tools read");
  return out;
}

std::vector<uint8_t> readSongImageFile(const std::string& path, uint64_t maxBytes) {
  Input in;
  openInput(path, kFifoWaitMs, in);
  std::vector<uint8_t> out(HEADER_BYTES);
  out.resize(readUpTo(path, in, out.data(), out.size()));
  if (out.size() < HEADER_BYTES) {
    failWith(path, "not a song image: " + std::to_string(out.size()) + " bytes, shorter than its " +
                       std::to_string(HEADER_BYTES) + "-byte header");
  }
  const uint32_t division = le32(out.data());
  if (division * 10000u == 0) {
    failWith(path, "not a song image: division " + std::to_string(division) +
                       " at byte 0 leaves no ticks to time (division x 10000 is 0 in 32 bits)");
  }
  // The tempo map alone, and the sixteen note counts and three block sizes that follow it.
  const uint64_t tempoCount = le32(out.data() + 8);
  const uint64_t least = HEADER_BYTES + TEMPO_ENTRY_BYTES * tempoCount + 4 * 16 + 4 * 3;
  const std::string map = "not a song image: tempo map of " + std::to_string(tempoCount) + " entries at byte " +
                          std::to_string(HEADER_BYTES);
  if (least > maxBytes) {
    failWith(path, map + " makes the image at least " + std::to_string(least) + " bytes, more than the " +
                       std::to_string(maxBytes) + " a song image may take");
  }
  if (in.regular && least > in.size) {
    failWith(path, map + " makes the image at least " + std::to_string(least) + " bytes, the file holds " +
                       std::to_string(in.size));
  }
  readRest(path, in, out, maxBytes, "more than a song image may take");
  return out;
}

void refuseOutputOverInput(const std::string& output, const std::string& input) {
  if (output == "-" || input.empty()) return;
  struct stat a {
  }, b{};
  if (::stat(output.c_str(), &a) != 0 || ::stat(input.c_str(), &b) != 0) return;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    failWith(output, "is the input file " + input + "; write the output to another file");
  }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path.empty()) throw std::runtime_error("the output path is empty: name a file, or - for standard output");
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
    return;
  }
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) failErrno(path, EISDIR);
    // A device or a FIFO (or a link to one): written in place, never replaced.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) failErrno(path, errno);
    return;
  }
  target_ = followLinks(path);
  const std::filesystem::path t(target_);
  const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  temp_ = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
  int error = 0;
  {
    // A signal between the file's creation and its slot would leave the file behind: it waits
    // until the slot names it (claiming the slot installs the handlers).
    const SignalsHeld held;
    fd_ = ::mkstemp(temp_.data());
    if (fd_ < 0) {
      error = errno;
    } else {
      slot_ = claimTempSlot(temp_);
    }
  }
  if (fd_ < 0) {
    temp_.clear();
    failWith(path, std::string("cannot create a temporary file: ") + std::strerror(error));
  }
  // A replaced file keeps its permissions; a new one gets the usual ones, not mkstemp's 0600.
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    releaseTempSlot(slot_);
  }
}

void OutputFile::fail(int error) { failErrno(path_, error); }

void OutputFile::write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void OutputFile::writeAt(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void OutputFile::commit() {
  const int fd = fd_;
  fd_ = -1;
  if (ownsFd_ && ::close(fd) != 0) fail(errno);
  if (temp_.empty()) return;
  SignalsHeld held;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  temp_.clear();
  releaseTempSlot(slot_);
}

void writeFileAtomic(const std::string& path, const void* data, size_t size) {
  OutputFile out(path);
  out.write(data, size);
  out.commit();
}

}  // namespace ember::songlib
