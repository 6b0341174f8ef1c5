// The plugin's bank: the patch map, the global block and the speech texts of a song, kept as a
// song image without events (so the engine reads it as it reads any song), with the versioned
// chunk that a host session stores and the song source that leads back to the player.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song.h"

namespace ember::lv2 {

constexpr char BANK_CHUNK_MAGIC[8] = {'E', 'M', 'B', 'E', 'R', 'B', 'N', 'K'};
constexpr uint32_t BANK_CHUNK_VERSION = 1;
constexpr size_t BANK_CHUNK_HEADER = 12;  // magic, then the version as u32 little-endian
constexpr size_t BANK_FILE_MAX = 16u * 1024 * 1024;  // a bank file larger than this is refused

struct Bank {
  std::vector<uint8_t> image;  // a song image with empty channels: the blocks the engine reads
  SongIndex index;  // into image
  uint32_t patchCount = 0;
  std::string origin;  // the file it was loaded from; empty for the embedded song

  const uint8_t* patchMap() const { return index.patchMapData; }
  const uint8_t* globals() const { return index.globalParamsData; }
  // The bytes of patch program, or null for a program beyond the map.
  uint8_t* patch(uint32_t program);
  uint8_t* globalBytes();
  size_t globalSize() const;

  // The image as it stands, each byte read once with a relaxed atomic load: a bank that the
  // audio thread edits meanwhile is copied without a data race (single edits may or may not be in).
  std::vector<uint8_t> snapshot() const;
};

// Bytes the audio thread edits while another thread may take a snapshot.
inline void storeByte(uint8_t* at, uint8_t value) {
  std::atomic_ref<uint8_t>(*at).store(value, std::memory_order_relaxed);
}

// Every constructor returns null and says why in error when the input is not a bank.
// A song image's blocks: the events are dropped.
std::unique_ptr<Bank> bankFromImage(const uint8_t* data, size_t size, std::string& error);
// A song image or a song source, told apart by content (an image holds zero bytes, a source
// never does).
std::unique_ptr<Bank> bankFromBytes(const std::vector<uint8_t>& bytes, const std::string& name, std::string& error);
std::unique_ptr<Bank> bankFromFile(const std::string& path, std::string& error);
std::unique_ptr<Bank> embeddedBank();

// The chunk kept in a host's session: magic, version, then the bank's image.
std::vector<uint8_t> bankChunk(const std::vector<uint8_t>& image);
std::unique_ptr<Bank> bankFromChunk(const uint8_t* data, size_t size, std::string& error);

// A song source holding the bank's globals, patches and speech texts, for
// `ember import-midi --patches`.
std::string bankSource(const std::vector<uint8_t>& image);

}  // namespace ember::lv2
