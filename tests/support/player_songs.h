// Small songs for the player's and the tool's tests, and a way to load one into the player.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "songlib/song_model.h"

namespace ember::testsupport {

// The timing of the embedded song: division 128, 371519 us per quarter from tick 0, 4/4,
// song length 50689 ticks; one neutral patch, no notes.
songlib::SongModel embeddedTimingSong();

// A short song with sound: chords and single notes on a few channels, controller and program
// changes, a bend, a second tempo entry, and a speech text.
songlib::SongModel shortMusicSong();

// Encodes model into image (which must outlive the player's use of it), loads it through the
// checked loader at rate and returns whether it was accepted; the reason is in error.
bool loadIntoPlayer(const songlib::SongModel& model, std::vector<uint8_t>& image, uint32_t rate = 44100,
                    std::string* error = nullptr);

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

}  // namespace ember::testsupport
