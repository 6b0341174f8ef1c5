// Song toolchain speed on the embedded song: source compile, image encode and decode, the
// decompiled source, MIDI export and import. None of it runs while playing.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "data/embedded_song.h"
#include "songlib/midi.h"
#include "songlib/song_source.h"

namespace {

using namespace ember::songlib;

// Two pointers in the braces select the vector's range constructor, so this returns a fresh copy
// of the image's bytes.
std::vector<uint8_t> embedded() { return {ember::embeddedSong, ember::embeddedSong + ember::embeddedSongSize}; }

void BM_DecodeEmbedded(benchmark::State& state) {
  const auto image = embedded();
  for (auto _ : state) benchmark::DoNotOptimize(decodeSong(image));
  // The rate counts bytes of the encoded image, not the size of the decoded model.
  state.SetBytesProcessed(state.iterations() * image.size());
}
BENCHMARK(BM_DecodeEmbedded);

void BM_EncodeEmbedded(benchmark::State& state) {
  // Decoded ahead of the loop, so that only the encoding is timed.
  const SongModel m = decodeSong(embedded());
  for (auto _ : state) benchmark::DoNotOptimize(encodeSong(m));
}
BENCHMARK(BM_EncodeEmbedded);

void BM_CompileDecompiledSource(benchmark::State& state) {
  // The input text is generated from the embedded image itself, and the byte rate below refers to
  // the length of this text.
  const std::string text = decompileSong(decodeSong(embedded()));
  for (auto _ : state) benchmark::DoNotOptimize(compileSongSource(text, "embedded.toml"));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CompileDecompiledSource)->Unit(benchmark::kMillisecond);

void BM_Decompile(benchmark::State& state) {
  const SongModel m = decodeSong(embedded());
  for (auto _ : state) benchmark::DoNotOptimize(decompileSong(m));
}
BENCHMARK(BM_Decompile)->Unit(benchmark::kMillisecond);

void BM_MidiExportImport(benchmark::State& state) {
  const SongModel m = decodeSong(embedded());
  std::vector<std::string> warnings;
  for (auto _ : state) {
    const auto midi = exportMidi(m, warnings);
    // The import writes into an existing model, so each iteration starts from a new copy of m and
    // never from the last import's result. The copy is included in the time, along with the export
    // and the import.
    SongModel back = m;
    importMidi(midi.data(), midi.size(), 128, back, warnings);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_MidiExportImport)->Unit(benchmark::kMillisecond);

}  // namespace
