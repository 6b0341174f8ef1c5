// Whole-file reading and writing for the song tools; writes go to a temporary name in the
// target's directory and are renamed into place, so a failed run never leaves half a file.
#include "songlib/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ember::songlib {

std::vector<uint8_t> readFileBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error(path + ": " + std::strerror(errno));
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) throw std::runtime_error(path + ": read error");
  return out;
}

int createTempBeside(const std::string& path, std::string& tempPath) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  tempPath = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tempPath.data());
  if (fd < 0) throw std::runtime_error(path + ": cannot create a temporary file: " + std::strerror(errno));
  // New files get the usual permissions rather than mkstemp's owner-only ones.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return fd;
}

void writeFileAtomic(const std::string& path, const void* data, size_t size) {
  std::string tmpl;
  const int fd = createTempBeside(path, tmpl);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw std::runtime_error(path + ": " + why);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0 || std::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmpl.c_str());
    throw std::runtime_error(path + ": " + why);
  }
}

}  // namespace ember::songlib
