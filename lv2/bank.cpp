// Banks from song images, song sources and session chunks, and back to a song source.
#include "lv2/bank.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "data/embedded_song.h"
#include "songlib/file_io.h"
#include "songlib/song_model.h"
#include "songlib/song_source.h"

namespace ember::lv2 {

namespace {

// Turns song images, song source text, files and session chunks into a Bank, and a bank's image
// back into a chunk or source text. Both input formats are first decoded or compiled to a song
// model, which bankImageOf re-encodes without events and indexed parses and stores. The file and
// chunk loaders only check their wrapping and pass the bytes on. Failures return null, each layer
// putting its own context in front of the error text.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A bank image: the song's blocks exactly, under one tempo entry and 16 empty channels.
std::vector<uint8_t> bankImageOf(const songlib::SongModel& song) {
  songlib::SongModel bank = songlib::makeSong();
  bank.globals = song.globals;
  // The patches go in as the encoded map set below, so the model's own list is emptied.
  bank.patches.clear();
  bank.patchMapRaw = songlib::encodePatchMap(song);
  bank.speechRaw = songlib::encodeSpeechBlock(song);
  return songlib::encodeSong(bank);
}

// The index points into image's buffer, so image must not be resized or replaced once this has
// run; only single bytes may change in place.
std::unique_ptr<Bank> indexed(std::vector<uint8_t> image, std::string& error) {
  auto bank = std::make_unique<Bank>();
  bank->image = std::move(image);
  if (!songParseChecked(bank->index, bank->image.data(), bank->image.size(), error)) return nullptr;
  // The map opens with one u32 offset per patch, counted from the map's start, so the first offset
  // is also the size of the table: 512 means 128 patches.
  bank->patchCount = readU32(bank->index.patchMapData) / 4;
  return bank;
}

}  // namespace

uint8_t* Bank::patch(uint32_t program) {
  if (program >= patchCount) return nullptr;
  const uint8_t* map = index.patchMapData;
  // Going through image.data() gives a writable pointer from the index's const one. Program 3
  // reads its offset at map + 12.
  return image.data() + (map - image.data()) + readU32(map + 4 * static_cast<size_t>(program));
}

uint8_t* Bank::globalBytes() { return image.data() + (index.globalParamsData - image.data()); }

// The block's length is the u32 stored just before its first byte.
size_t Bank::globalSize() const { return readU32(index.globalParamsData - 4); }

std::vector<uint8_t> Bank::snapshot() const {
  std::vector<uint8_t> out(image.size());
  // atomic_ref needs a non-const object here; the bytes are only loaded.
  auto* bytes = const_cast<uint8_t*>(image.data());
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_relaxed);
  return out;
}

std::unique_ptr<Bank> bankFromImage(const uint8_t* data, size_t size, std::string& error) {
  // A throwaway index: it points into the caller's data, while the bank returned gets its own
  // re-encoded image.
  SongIndex check;
  if (!songParseChecked(check, data, size, error)) return nullptr;
  try {
    return indexed(bankImageOf(songlib::decodeSong(data, size)), error);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

std::unique_ptr<Bank> bankFromBytes(const std::vector<uint8_t>& bytes, const std::string& name, std::string& error) {
  std::unique_ptr<Bank> bank;
  // An empty file holds no zero byte, so it goes to the source compiler.
  if (std::find(bytes.begin(), bytes.end(), uint8_t{0}) != bytes.end()) {
    bank = bankFromImage(bytes.data(), bytes.size(), error);
    if (!bank) error = name + ": not a song image: " + error;
  } else {
    try {
      songlib::SongModel song = songlib::compileSongSource(std::string(bytes.begin(), bytes.end()), name);
      bank = indexed(bankImageOf(song), error);
      if (!bank) error = name + ": " + error;
    } catch (const songlib::SourceError& e) {
      error = e.messages.empty() ? name + ": not a song source" : e.messages.front();
      // Three messages give the first one and "(and 2 more)".
      if (e.messages.size() > 1) error += " (and " + std::to_string(e.messages.size() - 1) + " more)";
    } catch (const std::exception& e) {
      error = name + ": " + e.what();
    }
  }
  return bank;
}

std::unique_ptr<Bank> bankFromFile(const std::string& path, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": is a directory";
    return nullptr;
  }
  const auto size = std::filesystem::file_size(path, ec);
  // When the size can't be read, ec is set and the value is meaningless; the read below then
  // reports the failure.
  if (!ec && size > BANK_FILE_MAX) {
    error = path + ": larger than " + std::to_string(BANK_FILE_MAX >> 20) + " MiB, not a bank";
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = songlib::readFileBytes(path);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  auto bank = bankFromBytes(bytes, path, error);
  // Banks made any other way keep an empty origin, for which the plugin sends no path.
  if (bank) bank->origin = path;
  return bank;
}

std::unique_ptr<Bank> embeddedBank() {
  std::string error;
  return bankFromImage(embeddedSong, embeddedSongSize, error);
}

std::vector<uint8_t> bankChunk(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out(BANK_CHUNK_HEADER + image.size());
  std::memcpy(out.data(), BANK_CHUNK_MAGIC, sizeof BANK_CHUNK_MAGIC);
  // Low byte first, at offsets 8 to 11, as readU32 reads it back: version 1 is stored as 1, 0, 0,
  // 0.
  for (int i = 0; i < 4; ++i) out[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(BANK_CHUNK_VERSION >> (8 * i));
  if (!image.empty()) std::memcpy(out.data() + BANK_CHUNK_HEADER, image.data(), image.size());
  return out;
}

std::unique_ptr<Bank> bankFromChunk(const uint8_t* data, size_t size, std::string& error) {
  // The size test comes first so that the magic and version reads stay inside the chunk.
  if (size < BANK_CHUNK_HEADER || std::memcmp(data, BANK_CHUNK_MAGIC, sizeof BANK_CHUNK_MAGIC) != 0) {
    error = "the saved bank is not an ember bank";
    return nullptr;
  }
  const uint32_t version = readU32(data + 8);
  if (version != BANK_CHUNK_VERSION) {
    error = "the saved bank has version " + std::to_string(version) + "; this plugin reads version " +
            std::to_string(BANK_CHUNK_VERSION);
    return nullptr;
  }
  auto bank = bankFromImage(data + BANK_CHUNK_HEADER, size - BANK_CHUNK_HEADER, error);
  if (!bank) error = "the saved bank is damaged: " + error;
  return bank;
}

// Takes a snapshot rather than a Bank, so the worker can run this slow step without holding
// bankLifetime. Exceptions reach the caller.
std::string bankSource(const std::vector<uint8_t>& image) {
  songlib::SongModel song = songlib::decodeSong(image);
  return songlib::decompileSong(song);
}

}  // namespace ember::lv2
