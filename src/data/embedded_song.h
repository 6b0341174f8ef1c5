// The song the program carries, compiled at build time from its source under songs/.
#pragma once

#include <cstdint>

namespace ember {

extern const uint8_t embeddedSong[];
extern const uint32_t embeddedSongSize;
extern const char embeddedSongTitle[];
extern const char embeddedSongAuthor[];

}  // namespace ember
