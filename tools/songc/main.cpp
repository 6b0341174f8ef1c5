// ember-songc: compiles the embedded song's source into a C++ array for the program.
// Placeholder until the song compiler exists: emits a minimal valid image.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ember-songc SONG.toml OUT.cpp\n");
    return 2;
  }
  std::vector<uint8_t> img;
  putU32(img, 128);  // division
  putU32(img, 0);    // song length
  putU32(img, 0);    // tempo entries
  for (int ch = 0; ch < 16; ++ch) putU32(img, 0);
  const uint8_t globals[23] = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64, 0};
  putU32(img, sizeof globals);
  img.insert(img.end(), globals, globals + sizeof globals);
  putU32(img, 4 + 90);
  putU32(img, 4);
  for (int i = 0; i < 90; ++i) img.push_back(i == 88 ? 1 : 64);
  putU32(img, 0);  // no speech table
  FILE* f = std::fopen(argv[2], "w");
  if (!f) return 1;
  std::fprintf(f, "#include \"data/embedded_song.h\"\nnamespace ember {\nconst uint8_t embeddedSong[] = {");
  for (size_t i = 0; i < img.size(); ++i) std::fprintf(f, "%s%u", i ? "," : "", img[i]);
  std::fprintf(f, "};\nconst uint32_t embeddedSongSize = %zu;\n", img.size());
  std::fprintf(f, "const char embeddedSongTitle[] = \"ember\";\nconst char embeddedSongAuthor[] = \"placeholder\";\n}\n");
  return std::fclose(f) == 0 ? 0 : 1;
}
