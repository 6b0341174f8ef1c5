// ember info: the structure of a song image: header, tempo map, per-channel list counts, block
// sizes, patches by field name and speech texts; as text or as JSON.
#include <toml++/toml.h>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "song_input.h"
#include "songlib/song_source.h"
#include "synth/synth.h"

namespace ember::tool {
namespace {

// Reports what a song image contains, as text or as JSON. The verb's callback loads the image,
// SongFacts works out from the loader's index what both outputs need, and one of the two printers
// shows it. SongFacts keeps a reference to the index and pointers into the image, so the SongInput
// must outlive it. Numbers are put together byte by byte, low byte first, which works at unaligned
// positions: 01 02 00 00 reads as 513.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// JSON keys for the per-channel counts, looked up by the same index as TrackIndex::count, so the
// order here must follow the list numbering.
const char* const kListNames[TRACK_LIST_COUNT] = {"notes",       "programs",    "bends",       "controller1",
                                                  "controller2", "controller3", "controller4", "controller5",
                                                  "controller6", "controller7"};

// The tick is absolute, summed from the differences the image stores.
struct TempoRow {
  uint64_t tick;
  uint32_t usPerQuarter;
  uint8_t numerator, denominator, third;
};

// A view, not a copy: bytes points into the patch map, and offset is counted from the start of
// that map.
struct PatchView {
  uint32_t offset;
  const uint8_t* bytes;  // PATCH_HEADER_BYTES, then the routes
  uint32_t routes;
};

// Everything info shows, read through the checked loader's index: every pointer and count is
// already proven to lie inside the image.
struct SongFacts {
  const SongIndex& index;
  std::vector<TempoRow> tempo;
  uint32_t globalSize, patchMapSize, speechSize;
  std::vector<PatchView> patches;
  bool speechUsed;
  uint32_t textCount;

  explicit SongFacts(const SongIndex& idx) : index(idx) {
    // The tempo map is stored by column, not by row: n low, n middle and n high bytes of the tick
    // differences, n four-byte tempos from 3n, then three single-byte columns from 7n, 8n and 9n.
    // With n = 2, entry 1 has its difference in bytes 1, 3 and 5, its tempo at 10 and its last
    // three values at 15, 17 and 19.
    const uint32_t n = idx.tempoCount;
    const uint8_t* m = idx.tempoMap;
    uint64_t tick = 0;
    for (uint32_t i = 0; i < n; ++i) {
      tick += static_cast<uint32_t>(m[i]) | static_cast<uint32_t>(m[n + i]) << 8 |
              static_cast<uint32_t>(m[2 * static_cast<size_t>(n) + i]) << 16;
      tempo.push_back({tick, readU32(m + 3 * static_cast<size_t>(n) + 4 * i), m[7 * static_cast<size_t>(n) + i],
                       m[8 * static_cast<size_t>(n) + i], m[9 * static_cast<size_t>(n) + i]});
    }
    // A block's size is the four bytes just before its data. The speech block's size follows the
    // patch map directly, so patchMapSize has to be read first.
    globalSize = readU32(idx.globalParamsData - 4);
    patchMapSize = readU32(idx.patchMapData - 4);
    speechSize = readU32(idx.patchMapData + patchMapSize);
    // The map opens with a table of four-byte offsets and the first patch follows it, so the first
    // offset is also the table's length: 12 means three patches.
    const uint32_t count = readU32(idx.patchMapData) / 4;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t offset = readU32(idx.patchMapData + 4 * i);
      const uint8_t* p = idx.patchMapData + offset;
      patches.push_back({offset, p, p[PATCH_ROUTE_COUNT]});
    }
    // A null table means the speech block is not used. The text count is then 0, which keeps both
    // printers from touching speechSlots.
    speechUsed = idx.speechTable != nullptr;
    textCount = speechUsed ? readU32(idx.speechTable) : 0;
  }
};

// A byte without a name gets its number, as in "byte17", so that unnamed fields stay distinct as
// JSON keys.
std::string fieldName(int byte) {
  const char* name = songlib::patchFieldName(byte);
  return name ? name : "byte" + std::to_string(byte);
}

std::string sourceName(int source) {
  const char* name = songlib::routeSourceName(source);
  return name ? name : "source" + std::to_string(source);
}

// Keeps the output plain ASCII: quotes and backslashes get a backslash, control and non-ASCII
// bytes become hex, so a tab prints as \x09. A UTF-8 character shows as one escape per byte.
std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* c = s; *c; ++c) {
    // Without the unsigned step, a byte such as 0xE9 could be sign-extended and print wrongly in
    // the %02X below.
    unsigned char u = static_cast<unsigned char>(*c);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += *c;
    } else if (u < 0x20 || u >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

void printText(const SongInput& in, const SongFacts& f) {
  const SongIndex& idx = *in.index;
  std::ostringstream o;
  o << in.name << ": " << in.bytes.size() << " bytes\n";
  o << "division " << idx.division << " ticks per quarter, length " << idx.songLength << " ticks, " << idx.tempoCount
    << " tempo entries\n";
  for (const TempoRow& t : f.tempo) {
    char bpm[32];
    // A minute has 60,000,000 microseconds, so 500000 per quarter gives 120.000 bpm; a zero tempo
    // prints as 0.000 instead of being divided by.
    std::snprintf(bpm, sizeof bpm, "%.3f", t.usPerQuarter ? 60000000.0 / t.usPerQuarter : 0.0);
    o << "  tick " << t.tick << ": " << t.usPerQuarter << " us per quarter (" << bpm << " bpm), " << int(t.numerator)
      << "/" << int(t.denominator) << ", third byte " << int(t.third) << "\n";
  }
  o << "channels (notes programs bends, controllers 1..7):\n";
  for (int ch = 0; ch < 16; ++ch) {
    const TrackIndex& t = idx.tracks[ch];
    o << "  " << ch << ":";
    // A channel without notes counts as empty whatever its other lists hold; printJson gives zeros
    // for it in the same case.
    if (t.count[LIST_NOTES] == 0) {
      o << " empty\n";
      continue;
    }
    for (int l = 0; l < TRACK_LIST_COUNT; ++l) o << " " << t.count[l];
    o << "\n";
  }
  o << "blocks: globals " << f.globalSize << " bytes, patch map " << f.patchMapSize << " bytes (" << f.patches.size()
    << " patches), speech " << f.speechSize << " bytes";
  o << (f.speechUsed ? " (" + std::to_string(f.textCount) + " texts)\n" : " (not used: one blank text)\n");
  o << "globals:";
  for (uint32_t i = 0; i < f.globalSize; ++i) o << " " << int(idx.globalParamsData[i]);
  o << "\n";
  for (size_t i = 0; i < f.patches.size(); ++i) {
    const PatchView& p = f.patches[i];
    o << "patch " << i << " at offset " << p.offset << ", " << PATCH_HEADER_BYTES + 3 * p.routes << " bytes:\n ";
    // Stops before the route count byte, which is shown through the routes themselves. The int
    // casts keep the bytes from printing as characters.
    for (int b = 0; b < PATCH_ROUTE_COUNT; ++b) o << " " << fieldName(b) << "=" << int(p.bytes[b]);
    o << "\n";
    for (uint32_t r = 0; r < p.routes; ++r) {
      const uint8_t* route = p.bytes + PATCH_ROUTES + PATCH_ROUTE_BYTES * r;
      // A route is source, amount, destination. Destinations from PATCH_MAX_POLY up name no field
      // and print as "none" with their number; the JSON gives the raw number only.
      o << "  route " << r << ": " << sourceName(route[0]) << " amount " << int(route[1]) << " -> "
        << (route[2] < PATCH_MAX_POLY ? fieldName(route[2]) : "none (" + std::to_string(route[2]) + ")") << "\n";
    }
  }
  for (uint32_t i = 0; i < f.textCount; ++i) o << "text " << i << ": " << quoted(idx.speechSlots[i]) << "\n";
  std::cout << o.str();
}

void printJson(const SongInput& in, const SongFacts& f) {
  const SongIndex& idx = *in.index;
  toml::table root;
  root.insert("size", static_cast<int64_t>(in.bytes.size()));
  root.insert("division", static_cast<int64_t>(idx.division));
  root.insert("songLength", static_cast<int64_t>(idx.songLength));
  toml::array tempo;
  for (const TempoRow& t : f.tempo) {
    tempo.push_back(toml::table{{"tick", static_cast<int64_t>(t.tick)},
                                {"usPerQuarter", static_cast<int64_t>(t.usPerQuarter)},
                                {"numerator", int64_t{t.numerator}},
                                {"denominator", int64_t{t.denominator}},
                                {"third", int64_t{t.third}}});
  }
  root.insert("tempo", std::move(tempo));
  toml::array channels;
  for (int ch = 0; ch < 16; ++ch) {
    const TrackIndex& t = idx.tracks[ch];
    toml::table c;
    c.insert("channel", int64_t{ch});
    for (int l = 0; l < TRACK_LIST_COUNT; ++l) {
      // Every list is present for every channel, so a reader of the JSON need not handle missing
      // keys.
      c.insert(kListNames[l], static_cast<int64_t>(t.count[LIST_NOTES] == 0 ? 0 : t.count[l]));
    }
    channels.push_back(std::move(c));
  }
  root.insert("channels", std::move(channels));
  root.insert("blocks", toml::table{{"globals", static_cast<int64_t>(f.globalSize)},
                                    {"patchMap", static_cast<int64_t>(f.patchMapSize)},
                                    {"speech", static_cast<int64_t>(f.speechSize)},
                                    {"speechUsed", f.speechUsed}});
  toml::array globals;
  for (uint32_t i = 0; i < f.globalSize; ++i) globals.push_back(int64_t{idx.globalParamsData[i]});
  root.insert("globals", std::move(globals));
  toml::array patches;
  for (const PatchView& p : f.patches) {
    toml::table fields;
    for (int b = 0; b < PATCH_ROUTE_COUNT; ++b) fields.insert(fieldName(b), int64_t{p.bytes[b]});
    toml::array routes;
    for (uint32_t r = 0; r < p.routes; ++r) {
      const uint8_t* route = p.bytes + PATCH_ROUTES + PATCH_ROUTE_BYTES * r;
      routes.push_back(toml::table{{"source", int64_t{route[0]}},
                                   {"sourceName", sourceName(route[0])},
                                   {"amount", int64_t{route[1]}},
                                   {"dest", int64_t{route[2]}}});
    }
    patches.push_back(toml::table{
        {"offset", static_cast<int64_t>(p.offset)}, {"fields", std::move(fields)}, {"routes", std::move(routes)}});
  }
  root.insert("patches", std::move(patches));
  toml::array texts;
  // The text goes in unescaped, up to its terminating zero, as the formatter does the JSON
  // quoting.
  for (uint32_t i = 0; i < f.textCount; ++i) texts.push_back(std::string(idx.speechSlots[i]));
  root.insert("speechTexts", std::move(texts));
  // A toml::table keeps its keys sorted, so they come out in alphabetical order and not as
  // inserted; arrays keep their order.
  std::cout << toml::json_formatter{root} << "\n";
}

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("info", "Show the structure of a song image");
  auto path = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  addSongArgument(cmd, *path);
  cmd->add_flag("--json", *json, "machine-readable output");
  cmd->callback([path, json] {
    SongInput in = readSongInput(*path);
    SongFacts facts(*in.index);
    if (*json) {
      printJson(in, facts);
    } else {
      printText(in, facts);
    }
  });
}

const VerbRegistration reg("info", setup);

}  // namespace
}  // namespace ember::tool
