/*
 * Builds two song models in code, loads a model into the player, and moves whole files to and from
 * byte vectors. A model is encoded into the caller's image before the player is initialised and
 * given that image's address. A rejected song comes back as false, whereas a file that cannot be
 * opened for reading throws.
 */
#include "support/player_songs.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "player/player.h"

namespace ember::testsupport {

songlib::SongModel embeddedTimingSong() {
  songlib::SongModel m = songlib::makeSong(128, 371519);
  m.songLength = 50689;
  return m;
}

songlib::SongModel shortMusicSong() {
  songlib::SongModel m = songlib::makeSong(96, 400000);
  m.songLength = 96 * 8;
  m.addTempo(96 * 4, 300000, 3, 4, 8);
  m.patches.push_back(songlib::defaultPatch());
  m.patches[1].bytes[0] = 20;  // panned left
  m.patches[1].routes = {{7, 127, 59}, {0, 90, 21}};
  for (int i = 0; i < 16; ++i) {
    // Starts lie 48 ticks apart, the last at 720, inside the 768-tick song. The pitches run from
    // 48 to 70 without a repeat: i = 5 gives 48 + 25 % 24 = 49.
    m.addNote(0, 48 * i, 48 + (i * 5) % 24, 100, 40);
    if (i % 4 == 0) {
      m.addNote(1, 48 * i, 60, 90, 90);
      m.addNote(1, 48 * i, 64, 80, 90);
      m.addNote(1, 48 * i, 67, 70, 90);
    }
  }
  m.addProgram(1, 0, 1);
  // Tick 384 also holds the second tempo entry and the third chord (i = 8).
  m.addProgram(1, 96 * 4, 0);
  m.addController(0, 96 * 2, 7, 60);
  m.addController(1, 96 * 6, 1, 100);
  m.addBend(0, 10, 0, 64);
  m.speechTexts = {"hello"};
  return m;
}

bool loadIntoPlayer(const songlib::SongModel& model, std::vector<uint8_t>& image, uint32_t rate, std::string* error) {
  image = songlib::encodeSong(model);
  std::string message;
  playerInit(1000);
  bool ok = playerLoadChecked(image.data(), image.size(), rate, message) == 1;
  // Written on success too, so an earlier message does not linger.
  if (error != nullptr) *error = message;
  return ok;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ember::testsupport
