// Writes the songs the web tests render in WebAssembly and natively: a short song with a
// tempo change, program changes, controllers, a bend and speech on the sixteenth channel, and
// a song that puts every oscillator, filter, distortion, LFO and strip mode to work at once.
// Usage: web_fixtures DIR (writes DIR/*.bin).
#include <cstdio>
#include <exception>
#include <string>

#include "songlib/song_model.h"
#include "support/player_songs.h"

using namespace ember;

namespace {

songlib::SongModel speechSong() {
  songlib::SongModel m = testsupport::shortMusicSong();
  for (int i = 0; i < 4; ++i) m.addNote(15, 192 * i, 57 + 2 * i, 110, 150);
  m.patches[0].bytes[59] = 110;
  return m;
}

// Twelve channels, each with its own patch: modes counted through so that together they cover
// oscillator waveforms 0..7, filter modes 0..7 in three routings, voice and strip distortion
// modes 0..15, LFO waveforms with key sync and one-shot, both effect orders, boost, chorus,
// compressor modes, link buses and sends.
songlib::SongModel modesSong() {
  songlib::SongModel m = songlib::makeSong(96, 450000);
  m.songLength = 96 * 12;
  for (int c = 0; c < 12; ++c) {
    songlib::Patch p = songlib::defaultPatch();
    auto& b = p.bytes;
    auto u = [](int v) { return static_cast<uint8_t>(v); };
    b[0] = u(20 + 8 * c);
    b[2] = u(c % 8);
    b[6] = u(30 + 5 * c);
    b[8] = u((c + 3) % 8);
    b[9] = u(c % 2);
    b[11] = u(60 + c);
    b[13] = 70;
    b[14] = u((c + 5) % 8);
    b[16] = u(52 + c);
    b[19] = 50;
    b[20] = u(c % 8);
    b[21] = u(50 + 5 * c);
    b[22] = u(20 + 8 * c);
    b[23] = u((c + 4) % 8);
    b[24] = u(90 - 3 * c);
    b[25] = 40;
    b[26] = u(c % 3);
    b[27] = u(40 + 4 * c);
    b[28] = u(c);
    b[29] = u(30 + 6 * c);
    b[30] = u(40 + 3 * c);
    b[31] = u(90 - 4 * c);
    b[32] = u(2 * c);
    b[33] = u(50 + c);
    b[34] = u(90 - 2 * c);
    b[36] = u(20 + 3 * c);
    b[44] = u(c % 8);
    b[45] = u(c % 2);
    b[46] = u((c / 2) % 2);
    b[47] = u(60 + 3 * c);
    b[48] = u(10 * c);
    b[49] = u(c % 3);
    b[50] = u(30 + 4 * c);
    b[51] = u((c + 2) % 8);
    b[54] = u(70 + c);
    b[57] = 50;
    b[58] = u(c % 4);
    b[59] = 90;
    b[62] = u(c == 2 ? 100 : 0);
    b[63] = u(c == 3 ? 80 : 0);
    b[60] = u(c == 9 ? 70 : 0);
    b[61] = u(c == 9 ? 60 : 0);
    b[64] = u(20 + 5 * c);
    b[65] = u(c % 2 ? 40 : 0);
    b[66] = u(c % 2);
    b[67] = u(c % 3 ? 40 : 0);
    b[68] = u(c + 4);
    b[69] = u(40 + 2 * c);
    b[70] = 70;
    b[71] = 60;
    const uint8_t chorus[7] = {90, 70, 20, 30, 50, 40, 80};
    for (size_t i = 0; i < 7; ++i) b[72 + i] = u(c % 2 ? chorus[i] : b[72 + i]);
    b[79] = u(c % 4);
    b[80] = u(c % 2);
    b[81] = 1;
    b[82] = u(20 + c);
    b[83] = 40;
    b[84] = 100;
    b[88] = 4;
    p.routes = {
        {10, 100, 21}, {12, 90, 0}, {11, 90, 59}, {static_cast<uint8_t>(c % 14), 80, static_cast<uint8_t>(5 + c)}};
    m.patches.push_back(p);
    m.addProgram(c, 0, c + 1);
    for (int i = 0; i < 6; ++i) {
      m.addNote(c, 96u * 2u * static_cast<uint64_t>(i) + 7u * static_cast<uint64_t>(c), 36 + (c * 5 + i * 7) % 48,
                70 + 5 * i, 120);
    }
  }
  m.addBend(3, 200, 0, 90);
  m.addController(5, 300, 1, 100);
  return m;
}

// A reverb so short that at 22.05 kHz its comb gains fall below the normal range: natively the
// underflow flag clears the tail block after block, and the WebAssembly build must do the same.
songlib::SongModel tinyReverbSong() {
  songlib::SongModel m = testsupport::shortMusicSong();
  m.globals[0] = 1;  // reverb.size
  m.globals[3] = 127;  // reverb.gain
  for (songlib::Patch& p : m.patches) p.bytes[64] = 127;  // reverb_send
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: web_fixtures DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    testsupport::writeFile(dir + "/speech.bin", songlib::encodeSong(speechSong()));
    testsupport::writeFile(dir + "/modes.bin", songlib::encodeSong(modesSong()));
    testsupport::writeFile(dir + "/reverb.bin", songlib::encodeSong(tinyReverbSong()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "web_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
