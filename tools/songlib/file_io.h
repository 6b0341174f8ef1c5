// Whole-file reading and writing for the song tools; writes go to a temporary name in the
// target's directory and are renamed into place, so a failed run never leaves half a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ember::songlib {

// Throw std::runtime_error naming the path and the system's reason.
std::vector<uint8_t> readFileBytes(const std::string& path);
// Creates a temporary file in path's directory with the usual permissions for a new file and
// returns its descriptor; tempPath receives its name, to rename over path once complete.
int createTempBeside(const std::string& path, std::string& tempPath);
void writeFileAtomic(const std::string& path, const void* data, size_t size);
inline void writeFileAtomic(const std::string& path, const std::string& text) {
  writeFileAtomic(path, text.data(), text.size());
}
inline void writeFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  writeFileAtomic(path, bytes.data(), bytes.size());
}

}  // namespace ember::songlib
