// ember bench: the engine's speed as a table: the embedded song rendered in memory, the
// render-hash tests' songs and 64 held heavy voices, as real-time factors on every voice path
// the processor runs with the lane occupancy they reached, then every unit in nanoseconds per
// sample.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_cases.h"
#include "data/embedded_song.h"
#include "song_cases.h"
#include "synth/voice_lanes.h"
#include "verb.h"

namespace ember::tool {
namespace {

struct Options {
  double heavySeconds = 60.0;
  double unitSeconds = 0.05;
  bool skipUnits = false;
};

void printRow(const char* label, LanePath p, double rt, const LaneStats& lanes, const char* rtFormat) {
  const bench::Occupancy occ = bench::occupancyOf(lanes);
  std::printf("%-44s %8s ", label, lanePathName(p));
  std::printf(rtFormat, rt);
  std::printf(" %12.2f %12.2f\n", occ.voicesPerPass, occ.passesPerFrame);
  std::fflush(stdout);
}

// The render-hash tests' songs: about a second of audio each, short enough to keep the table
// quick, so their real-time factors move more from run to run than the others.
void runTestSongs(LanePath p) {
  struct Song {
    const char* label;
    void (*play)(bench::SongStats*);
  };
  const Song songs[] = {
      {"test song: independent strips", [](bench::SongStats* s) { bench::stripSong(false, s); }},
      {"test song: link bus readers", [](bench::SongStats* s) { bench::stripSong(true, s); }},
      {"test song: engines at two rates", [](bench::SongStats* s) { bench::twoRateSong(s); }},
  };
  for (const Song& song : songs) {
    bench::SongStats stats{};
    const auto start = std::chrono::steady_clock::now();
    song.play(&stats);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printRow(song.label, p, stats.audioSeconds / wall, stats.lanes, "%12.1f");
  }
}

void run(const Options& o) {
  const LanePath chosen = lanePathCurrent();
  std::vector<LanePath> paths;
  for (int p = 0; p < LANE_PATH_COUNT; ++p) {
    if (lanePathRuns(static_cast<LanePath>(p))) paths.push_back(static_cast<LanePath>(p));
  }

  // The last two columns: how full the lanes were (voices per render pass, passes per frame).
  std::printf("%-44s %8s %12s %12s %12s\n", "case", "path", "x real time", "voices/pass", "passes/frame");
  for (LanePath p : paths) {
    lanePathSet(p);
    double audio = 0.0;
    LaneStats lanes{};
    const double rt = bench::songRealtime(embeddedSong, embeddedSongSize, &audio, &lanes);
    char label[64];
    std::snprintf(label, sizeof label, "embedded song (%.1f s, in memory)", audio);
    printRow(label, p, rt, lanes, "%12.1f");
  }
  for (LanePath p : paths) {
    lanePathSet(p);
    runTestSongs(p);
  }
  for (LanePath p : paths) {
    lanePathSet(p);
    LaneStats lanes{};
    const double rt = bench::heavyVoicesRealtime(o.heavySeconds, &lanes);
    char label[64];
    std::snprintf(label, sizeof label, "64 heavy voices, all effects (%.0f s)", o.heavySeconds);
    printRow(label, p, rt, lanes, "%12.2f");
  }
  lanePathSet(chosen);
  if (o.skipUnits) return;
  std::printf("\n%-44s %14s\n", "unit", "ns per sample");
  for (const bench::UnitTiming& row : bench::timeUnits(o.unitSeconds)) {
    std::printf("%-44s %14.2f\n", row.name.c_str(), row.nsPerSample);
  }
}

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("bench", "Measure rendering speed: songs, 64 heavy voices, every unit");
  auto o = std::make_shared<Options>();
  cmd->add_option("--heavy-seconds", o->heavySeconds, "audio length of the 64-voice case (default 60)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--unit-seconds", o->unitSeconds, "wall time per unit measurement (default 0.05)")
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--no-units", o->skipUnits, "leave out the unit table");
  cmd->callback([o] { run(*o); });
}

const VerbRegistration reg("bench", setup);

}  // namespace
}  // namespace ember::tool
