// The blocks of a song source: [song], [[tempo]], [globals], [[patch]] or [patch_map], [speech]
// and [trailing].
#include "songlib/song_source_read.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "player/song.h"

namespace ember::songlib::source {

// Reads the block tables of a source into the matching parts of the model. The readers work alike:
// they check the node's type and keys, report what is wrong through ctx, and mostly go on with a
// fallback value so that later mistakes are reported too. The compile is refused at the end if
// errors were recorded, so fallbacks do not reach a finished song. Patches also fill the name map
// that program events use later, and named globals need the default block to be in place already.
void readSongTable(Ctx& ctx, const toml::node& node, Song& s) {
  const toml::table* t = ctx.table(node, "[song]");
  if (!t) return;
  SongModel& m = s.model;
  checkKeys(ctx, *t, {"title", "author", "division", "length"}, "[song]");
  if (auto v = t->get("title")) m.title = ctx.string(*v, "title").value_or("");
  if (auto v = t->get("author")) m.author = ctx.string(*v, "author").value_or("");
  // Zero is refused, and a bad value falls back to 128, so the beat length worked out later still
  // has a usable division.
  if (auto v = t->get("division"))
    m.division = static_cast<uint32_t>(ctx.integer(*v, 1, 0xFFFFFFFFll, "division").value_or(128));
  if (auto v = t->get("length")) {
    m.songLength = static_cast<uint32_t>(ctx.integer(*v, 0, 0xFFFFFFFFll, "length").value_or(0));
    // Set even when the value was bad: the key was given, so the compiler must not put the last
    // tick in its place.
    s.lengthGiven = true;
  }
}

namespace {

// A time signature a bar can be counted in: 1..255 beats of a note value 1, 2, 4 .. 128.
bool musicalSignature(const TempoEntry& te) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. Zero
  // would pass that test as well, hence the separate lower bound.
  return te.numerator >= 1 && te.denominator >= 1 && te.denominator <= 128 &&
         (te.denominator & (te.denominator - 1)) == 0;
}

}  // namespace

void readTempo(Ctx& ctx, const toml::node& node, SongModel& m) {
  const toml::array* a = ctx.array(node, "tempo ([[tempo]] tables)");
  if (!a) return;
  for (const toml::node& e : *a) {
    const toml::table* t = ctx.table(e, "tempo entry");
    if (!t) continue;
    checkKeys(ctx, *t, {"at", "us_per_quarter", "bpm", "numerator", "denominator", "third", "signature_bytes"},
              "tempo");
    // Starts as 500000 microseconds and 4/4 with third 8; keys that are absent or bad leave those
    // values.
    TempoEntry te;
    if (auto n = t->get("at")) te.tick = static_cast<uint64_t>(ctx.integer(*n, 0, INT64_MAX, "tempo at").value_or(0));
    const toml::node* us = t->get("us_per_quarter");
    const toml::node* b = t->get("bpm");
    if (us && b) {
      ctx.error(*b, "a tempo entry takes us_per_quarter or bpm, not both");
    } else if (us) {
      te.usPerQuarter = static_cast<uint32_t>(ctx.integer(*us, 0, 0xFFFFFFFFll, "us_per_quarter").value_or(500000));
    } else if (b) {
      // Whole numbers are converted, so bpm = 120 works like 120.0. The accepted range keeps the
      // result between 6000 and 60000000, which is never zero and fits 32 bits; bpm 140 gives
      // 428571.43, stored as 428571.
      const auto bpm = b->value<double>();
      if (!bpm || !(*bpm >= 1.0 && *bpm <= 10000.0)) {  // NaN fails both comparisons
        ctx.error(*b, "bpm must be a number 1..10000");
      } else {
        // Microseconds per quarter note, to the nearest; a double on purpose (set-up only).
        te.usPerQuarter = static_cast<uint32_t>(std::lround(60000000.0 / *bpm));
      }
    } else {
      ctx.error(e, "tempo entry needs us_per_quarter or bpm");
    }
    if (auto raw = t->get("signature_bytes")) {
      // The three bytes as an image holds them, unchecked: for images whose signature no bar is
      // counted in.
      if (t->get("numerator") || t->get("denominator") || t->get("third")) {
        ctx.error(*raw, "signature_bytes cannot be mixed with numerator, denominator or third");
      }
      const std::vector<uint8_t> v = ctx.bytes(*raw, "signature_bytes");
      if (v.size() == 3) {
        te.numerator = v[0];
        te.denominator = v[1];
        te.third = v[2];
      } else {
        ctx.error(*raw, "signature_bytes must be [numerator, denominator, third]");
      }
    } else {
      // Read before the denominator because the signature test looks at both. The numerator is at
      // least 1 by then, so a failed test can only be the denominator's fault.
      if (auto n = t->get("numerator")) te.numerator = ctx.byteValue(*n, {}, "numerator", 1, 255).value_or(4);
      if (auto n = t->get("denominator")) {
        te.denominator = ctx.byteValue(*n, {}, "denominator").value_or(4);
        if (!musicalSignature(te)) {
          ctx.error(*n, "denominator " + std::to_string(te.denominator) + " is not a note value (1, 2, 4, 8 .. 128)");
          // Back to a usable value after the message, so that the timing made from this entry
          // stays sensible.
          te.denominator = 4;
        }
      }
      if (auto n = t->get("third")) te.third = ctx.byteValue(*n, {}, "third").value_or(8);
    }
    // The first entry is measured from tick 0, so it too must lie within 24 bits of the start.
    const uint64_t prev = m.tempo.empty() ? 0 : m.tempo.back().tick;
    // Order is tested before the distance: the ticks are unsigned, and a step back would wrap to a
    // huge difference and give the wrong message.
    if (te.tick < prev) {
      ctx.error(e, "tempo entries must be in tick order");
    } else if (te.tick - prev > TICK_DIFF_MAX) {
      ctx.error(e,
                "tempo entry at tick " + std::to_string(te.tick) + " is more than 2^24-1 ticks after the one before");
    }
    // Added even after an error, so the next entry is compared with the one written just above it.
    m.tempo.push_back(te);
  }
}

// Gives code outside this file the same test that the reader applies, so the two cannot drift
// apart.
bool tempoSignatureIsMusical(const TempoEntry& te) { return musicalSignature(te); }

void readGlobals(Ctx& ctx, const toml::node& node, SongModel& m) {
  const toml::table* t = ctx.table(node, "[globals]");
  if (!t) return;
  if (auto raw = t->get("bytes")) {
    // bytes must be the only key, since it replaces the whole block and named fields would have no
    // clear base.
    if (t->size() != 1) ctx.error(node, "[globals]: bytes cannot be mixed with named fields");
    m.globals = ctx.bytes(*raw, "globals");
    if (m.globals.size() > GLOBAL_BLOCK_MAX) {
      ctx.error(*raw, "the global block has " + std::to_string(m.globals.size()) + " bytes; the player takes at most " +
                          std::to_string(GLOBAL_BLOCK_MAX));
    }
  } else {
    // Writes through the pointer into the block already there and does not resize it; fields not
    // named keep their defaults.
    readFields(ctx, *t, globalFieldTable(), m.globals.data(), {}, "[globals]");
  }
}

namespace {

// One route table of a patch: from, amount and to, by name or number. Null for a bad one.
std::optional<PatchRoute> readRoute(Ctx& ctx, const toml::node& r) {
  const toml::table* rt = ctx.table(r, "route");
  if (!rt) return std::nullopt;
  checkKeys(ctx, *rt, {"from", "amount", "to"}, "route");
  const toml::node* from = rt->get("from");
  const toml::node* amount = rt->get("amount");
  const toml::node* to = rt->get("to");
  if (!from || !amount || !to) {
    ctx.error(r, "a route needs from, amount and to");
    return std::nullopt;
  }
  // Source, amount and destination are all read before any is tested, so one bad route reports
  // each of its mistakes.
  auto src = ctx.byteValue(*from, routeSourceNames(), "route from");
  auto amt = ctx.byteValue(*amount, {}, "route amount", 0, ROUTE_AMOUNT_MAX);
  std::optional<uint8_t> dst;
  if (to->is_string()) {
    const std::string s = *to->value<std::string>();
    const FieldInfo* f = findPatchField(s);
    // A field can be known by name and still be no destination: only patch bytes below
    // ROUTE_DEST_COUNT can be routed to. A number is not held to that limit.
    if (!f || f->byte >= ROUTE_DEST_COUNT) {
      ctx.error(*to, "route to: \"" + s + "\" is not a patch parameter (pan .. comp.out_gain) or 0..255");
    } else {
      dst = static_cast<uint8_t>(f->byte);
    }
  } else {
    dst = ctx.byteValue(*to, {}, "route to");
  }
  if (!src || !amt || !dst) return std::nullopt;
  PatchRoute pr{};
  pr.source = *src;
  pr.amount = *amt;
  pr.dest = *dst;
  return pr;
}

}  // namespace

void readPatches(Ctx& ctx, const toml::node& node, SongModel& m, std::map<std::string, int>& names) {
  const toml::array* a = ctx.array(node, "patch ([[patch]] tables)");
  if (!a) return;
  for (const toml::node& e : *a) {
    const toml::table* t = ctx.table(e, "patch");
    if (!t) continue;
    // A patch's program number is its position among the tables, so moving a table changes which
    // patch a numeric program event selects.
    const int program = static_cast<int>(m.patches.size());
    std::string what = "patch " + std::to_string(program);
    // Grows in step with patches, so patchNames[n] belongs to program n and stays empty for a
    // patch without a name.
    m.patchNames.resize(m.patches.size() + 1);
    if (auto n = t->get("name")) {
      if (auto s = ctx.string(*n, "patch name")) {
        // emplace leaves an existing entry alone, so on a duplicate the name still means the first
        // patch.
        if (!names.emplace(*s, program).second) ctx.error(*n, "patch name \"" + *s + "\" is used twice");
        what += " \"" + *s + "\"";
        m.patchNames.back() = *s;
      }
    }
    // Fields the table does not mention keep the neutral patch's values.
    Patch p = defaultPatch();
    readFields(ctx, *t, patchFieldTable(), p.bytes.data(), {"name", "routes"}, what);
    if (auto n = t->get("routes")) {
      if (const toml::array* routes = ctx.array(*n, what + " routes")) {
        if (routes->size() > PATCH_ROUTE_MAX) ctx.error(*n, what + ": more than 255 routes");
        for (const toml::node& r : *routes) {
          // A bad route is left out and the remaining ones are still read for their own errors.
          if (auto pr = readRoute(ctx, r)) p.routes.push_back(*pr);
        }
      }
    }
    m.patches.push_back(std::move(p));
  }
}

void readPatchMap(Ctx& ctx, const toml::node& node, SongModel& m) {
  if (const toml::table* t = ctx.table(node, "[patch_map]")) {
    checkKeys(ctx, *t, {"bytes"}, "[patch_map]");
    // An empty byte list still sets the optional, which is not the same as leaving it unset: the
    // encoder then writes the raw bytes and not the patches.
    if (auto raw = t->get("bytes")) m.patchMapRaw = ctx.bytes(*raw, "patch_map");
  }
}

void readSpeech(Ctx& ctx, const toml::node& node, SongModel& m) {
  const toml::table* t = ctx.table(node, "[speech]");
  if (!t) return;
  checkKeys(ctx, *t, {"texts", "bytes"}, "[speech]");
  if (auto raw = t->get("bytes")) m.speechRaw = ctx.bytes(*raw, "speech");
  if (auto texts = t->get("texts")) {
    if (m.speechRaw) ctx.error(*texts, "[speech]: texts and bytes cannot both be given");
    // Taken after the clash between texts and bytes is reported, so the comparison below sees only
    // errors from the texts themselves.
    const size_t errorsBefore = ctx.errors.size();
    if (const toml::array* a = ctx.array(*texts, "speech texts")) {
      for (const toml::node& e : *a) {
        auto s = ctx.string(e, "speech text");
        if (s && s->find('\0') != std::string::npos) ctx.error(e, "a speech text cannot hold a zero byte");
        if (s) m.speechTexts.push_back(*s);
      }
      try {
        // A trial encode whose result is thrown away. Doing it here lets a block that is too large
        // be reported at the texts, where the final image check could only name 1:1. It is skipped
        // if a text was bad or raw bytes take the block's place.
        if (ctx.errors.size() == errorsBefore && !m.speechRaw) (void)encodeSpeechBlock(m);  // its size
      } catch (const SongError& err) {
        ctx.error(*texts, err.what());
      }
    }
  }
}

void readTrailing(Ctx& ctx, const toml::node& node, SongModel& m) {
  if (const toml::table* t = ctx.table(node, "[trailing]")) {
    checkKeys(ctx, *t, {"bytes"}, "[trailing]");
    if (auto raw = t->get("bytes")) m.trailing = ctx.bytes(*raw, "trailing");
  }
}

}  // namespace ember::songlib::source
