// Song source: the TOML text form of a song (globals, patches, speech texts, patterns and an
// arrangement, explicit events) compiled into a SongModel, and any SongModel written back as text.
#pragma once

#include <string>
#include <vector>

#include "songlib/patch_fields.h"  // the field names sources use
#include "songlib/song_model.h"

namespace ember::songlib {

// Every problem found in a source, one "file:line:column: message" a line.
struct SourceError : std::runtime_error {
  explicit SourceError(std::vector<std::string> messages);
  std::vector<std::string> messages;
};

// Compiles a source text; fileName is used in messages only. Throws SourceError listing every
// error found. A source may hold only globals, patches and speech (a patch file): the channels
// then stay empty. Warnings ("file:line:column: message": what compiles but is likely a
// mistake, such as events that are dropped) go to `warnings` when given.
SongModel compileSongSource(const std::string& text, const std::string& fileName,
                            std::vector<std::string>* warnings = nullptr);
SongModel compileSongFile(const std::string& path, std::vector<std::string>* warnings = nullptr);

// Writes a source that compiles back to exactly the same image: explicit event lists, every patch
// field, and raw byte blocks where the encoder's layout would not reproduce the image.
std::string decompileSong(const SongModel& model);

}  // namespace ember::songlib
