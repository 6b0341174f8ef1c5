// File reading and writing for the song tools. Reading is capped and says plainly what is wrong
// with a path. Writing goes where the path leads: "-" is standard output, and a device, a FIFO
// or a symlink to one is written in place as a stream; a regular file (or a new name) is written
// to a temporary file beside the file the path finally names and renamed over it when complete,
// so a failed or interrupted run never leaves half a file and never replaces a symlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ember::songlib {

// Default cap of readFileBytes: far above any song, source or MIDI file the tools take.
constexpr uint64_t kFileReadMaxBytes = uint64_t{1} << 28;  // 256 MiB
// How long a FIFO without a writer is waited for before reading gives up.
constexpr int kFifoWaitMs = 10000;

// The whole file, at most maxBytes. Throws std::runtime_error "path: reason": the system's reason
// ("No such file or directory", "Is a directory"), "larger than N bytes", or no writer on a FIFO
// within fifoWaitMs.
std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t maxBytes = kFileReadMaxBytes,
                                   int fifoWaitMs = kFifoWaitMs);

// A song image file, its 12-byte header checked before the rest is read: a division the player
// can time, and a tempo map that fits both the cap and the file. An image has no size of its own
// (its counts are 32-bit), so maxBytes is the cap. Throws std::runtime_error "path: reason".
std::vector<uint8_t> readSongImageFile(const std::string& path, uint64_t maxBytes = kFileReadMaxBytes);

// Throws std::runtime_error when output names the same file as input (through links too), so
// that no verb overwrites what it reads. Paths that do not exist yet never match.
void refuseOutputOverInput(const std::string& output, const std::string& input);

// An output being written. While a temporary file exists, SIGINT, SIGTERM, SIGHUP and SIGQUIT
// remove it before the process ends by the signal.
class OutputFile {
 public:
  // Throws std::runtime_error "path: reason" (an empty path is refused).
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // without commit(), a temporary file is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends; throws std::runtime_error "path: reason" (such as "No space left on device").
  void write(const void* data, size_t size);
  // Writes at an offset: only for seekable outputs, to complete a header.
  void writeAt(uint64_t offset, const void* data, size_t size);
  // A temporary regular file (seekable), or a stream written in place.
  bool seekable() const { return !temp_.empty(); }
  // Closes and, for a temporary file, renames it over the target.
  void commit();
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(int error);
  std::string path_;  // as given
  std::string target_;  // the file the rename replaces: path_ with its symlinks followed
  std::string temp_;  // the temporary file; empty for a stream
  int fd_ = -1;
  int slot_ = -1;  // the signal cleanup slot holding temp_
  bool ownsFd_ = true;
};

void writeFileAtomic(const std::string& path, const void* data, size_t size);
inline void writeFileAtomic(const std::string& path, const std::string& text) {
  writeFileAtomic(path, text.data(), text.size());
}
inline void writeFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  writeFileAtomic(path, bytes.data(), bytes.size());
}

}  // namespace ember::songlib
