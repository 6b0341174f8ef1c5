// Song source: the TOML text form of a song compiled into a SongModel. The reader of each
// section is in song_source_*.cpp; the writer back to text in song_source_write.cpp.
#include "songlib/song_source.h"

#include <toml++/toml.h>

#include "player/song.h"
#include "songlib/song_source_read.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ember::songlib {

// Compiles TOML text into a SongModel: the blocks first, then the channels, then the song length,
// and last a trial encode and load of the result. Problems found by the section readers collect in
// one shared Ctx while reading goes on, so a single SourceError can list many of them; only a TOML
// syntax error stops at once, since it leaves no tree to read. The order matters, because the
// channels need the timing, patch count, program names and patterns that the blocks leave in Song.
SourceError::SourceError(std::vector<std::string> list)
    : std::runtime_error([&] {
        // The base class is initialised before the messages member, so the list is still whole
        // here and is moved from only afterwards.
        std::string all;
        for (const auto& m : list) all += (all.empty() ? "" : "\n") + m;
        return all;
      }()),
      messages(std::move(list)) {}

namespace {

using namespace source;

// Beats and bars from the first tempo entry's signature (4/4 when there is none).
Timing timingOf(const SongModel& m) {
  Timing tm;
  // Raw signature bytes may hold zeros. A zero counts as 4 here, which also keeps the division
  // below from dividing by zero.
  const uint64_t num = m.tempo.empty() || !m.tempo[0].numerator ? 4 : m.tempo[0].numerator;
  const uint64_t den = m.tempo.empty() || !m.tempo[0].denominator ? 4 : m.tempo[0].denominator;
  // The product is 64-bit because division may use all 32 bits. With division 128, a 6/8 signature
  // gives 128 * 4 / 8 = 64 ticks a beat and 384 a bar. Division 1 with denominator 16 would give
  // 0, so a beat is held to at least one tick.
  tm.beatTicks = std::max<uint64_t>(1, m.division * 4ull / den);
  tm.barTicks = tm.beatTicks * num;
  tm.beats = num;
  return tm;
}

// Programs the patch map holds: the [[patch]] tables, or the raw map's first offset / 4.
uint32_t patchCountOf(const SongModel& m) {
  if (!m.patchMapRaw) return static_cast<uint32_t>(m.patches.size());
  const auto& raw = *m.patchMapRaw;
  // The first offset is little-endian: bytes 8, 0, 0, 0 give 8 / 4 = 2 programs. The top byte is
  // widened before its shift so that it cannot run into the sign bit of an int.
  return raw.size() < 4 ? 0 : (raw[0] | raw[1] << 8 | raw[2] << 16 | uint32_t(raw[3]) << 24) / 4;
}

// The blocks before the channels, and the checks that need all of them.
void readBlocks(Ctx& ctx, const toml::table& root, Song& s) {
  SongModel& m = s.model;
  if (auto n = root.get("song")) readSongTable(ctx, *n, s);
  if (auto n = root.get("tempo")) readTempo(ctx, *n, m);
  // Must follow the tempo and division and come before anything that places events in bars or
  // beats.
  s.timing = timingOf(m);
  // The defaults go in first because named [globals] fields overwrite single bytes of this block,
  // while the bytes form replaces it whole.
  m.globals = defaultGlobals();
  if (auto n = root.get("globals")) readGlobals(ctx, *n, m);
  if (auto n = root.get("patch")) readPatches(ctx, *n, m, s.programNames);
  if (auto n = root.get("patch_map")) {
    if (root.get("patch")) ctx.error(*n, "[patch_map] bytes and [[patch]] tables cannot both be given");
    readPatchMap(ctx, *n, m);
  }
  if (auto n = root.get("speech")) readSpeech(ctx, *n, m);
  if (auto n = root.get("trailing")) readTrailing(ctx, *n, m);
  if (auto n = root.get("patterns")) readPatterns(ctx, *n, s.patterns);
  if (!root.get("patch") && !root.get("patch_map")) {
    ctx.error(root.source(), "no patches: a song needs at least one [[patch]] table (or [patch_map] bytes)");
  }
  // Taken once patches and raw map are both read; the channel reader checks program events against
  // it.
  s.patchCount = patchCountOf(m);
  if (m.speechTexts.size() > SONG_SPEECH_SLOTS) {
    ctx.error(*root.get("speech"), "more than " + std::to_string(SONG_SPEECH_SLOTS) + " speech texts");
  }
  if (m.globals.size() < GLOBAL_PARAM_BYTES_READ) {
    ctx.error(root.get("globals") ? root.get("globals")->source() : root.source(),
              "the global block has " + std::to_string(m.globals.size()) + " bytes; the engine reads " +
                  std::to_string(GLOBAL_PARAM_BYTES_READ));
  }
}

// Whatever the section readers do not catch, the player's own checked loader does.
void checkImage(Ctx& ctx, const SongModel& m) {
  try {
    // A model the encoder refuses ends in the catch below; one it accepts must still pass the
    // loader. Neither failure has a place in the text, so both are reported at 1:1.
    const std::vector<uint8_t> image = encodeSong(m);
    static SongIndex index;
    std::string error;
    if (!songParseChecked(index, image.data(), image.size(), error)) {
      ctx.errors.push_back(ctx.file + ":1:1: the image would not load: " + error);
    }
  } catch (const SongError& e) {
    ctx.errors.push_back(ctx.file + ":1:1: " + e.what());
  }
}

}  // namespace

SongModel compileSongSource(const std::string& text, const std::string& fileName, std::vector<std::string>* warnings) {
  Ctx ctx{fileName, {}, {}};
  toml::table root;
  try {
    root = toml::parse(text, fileName);
  } catch (const toml::parse_error& e) {
    ctx.error(e.source(), std::string(e.description()));
    throw SourceError(ctx.errors);
  }
  checkKeys(ctx, root, {"song", "tempo", "globals", "patch", "patch_map", "speech", "trailing", "patterns", "channel"},
            "song source");
  Song s;
  readBlocks(ctx, root, s);
  if (auto n = root.get("channel")) readChannels(ctx, *n, s);
  SongModel& m = s.model;
  // Needs the finished channels, as generated pattern events count towards the last tick too.
  const uint64_t last = lastTick(m);
  if (!s.lengthGiven) {
    // Ticks are 64-bit in the model but the song length has 32 bits, so a later end is clamped
    // instead of wrapping.
    m.songLength = static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFu));
  } else if (m.songLength < last) {
    ctx.warn(*root.get("song")->as_table()->get("length"), "length " + std::to_string(m.songLength) +
                                                               " ends before the last event (tick " +
                                                               std::to_string(last) + "): the song stops there");
  }
  // Skipped after any error, since a partly filled model would only add follow-on messages.
  if (ctx.errors.empty()) checkImage(ctx, m);
  if (!ctx.errors.empty()) throw SourceError(ctx.errors);
  // Appended, and only on success, so a caller can gather the warnings of several sources in one
  // list.
  if (warnings) warnings->insert(warnings->end(), ctx.warnings.begin(), ctx.warnings.end());
  // m is a reference into s, so a plain return would copy the whole model.
  return std::move(m);
}

SongModel compileSongFile(const std::string& path, std::vector<std::string>* warnings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SourceError({path + ": cannot be read"});
  std::ostringstream text;
  text << in.rdbuf();
  return compileSongSource(text.str(), path, warnings);
}

}  // namespace ember::songlib
