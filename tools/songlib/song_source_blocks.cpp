// The blocks of a song source: [song], [[tempo]], [globals], [[patch]] or [patch_map], [speech]
// and [trailing].
#include "songlib/song_source_read.h"

#include <algorithm>

namespace ember::songlib::source {

void readSongTable(Ctx& ctx, const toml::node& node, Song& s) {
  const toml::table* t = ctx.table(node, "[song]");
  if (!t) return;
  SongModel& m = s.model;
  checkKeys(ctx, *t, {"title", "author", "division", "length"}, "[song]");
  if (auto v = t->get("title")) m.title = ctx.string(*v, "title").value_or("");
  if (auto v = t->get("author")) m.author = ctx.string(*v, "author").value_or("");
  if (auto v = t->get("division")) m.division = static_cast<uint32_t>(ctx.integer(*v, 1, 0xFFFFFFFFll, "division").value_or(128));
  if (auto v = t->get("length")) {
    m.songLength = static_cast<uint32_t>(ctx.integer(*v, 0, 0xFFFFFFFFll, "length").value_or(0));
    s.lengthGiven = true;
  }
}

void readTempo(Ctx& ctx, const toml::node& node, SongModel& m) {
  const toml::array* a = ctx.array(node, "tempo ([[tempo]] tables)");
  if (!a) return;
  for (const toml::node& e : *a) {
    const toml::table* t = ctx.table(e, "tempo entry");
    if (!t) continue;
    checkKeys(ctx, *t, {"at", "us_per_quarter", "bpm", "numerator", "denominator", "third"}, "tempo");
    TempoEntry te;
    if (auto n = t->get("at")) te.tick = static_cast<uint64_t>(ctx.integer(*n, 0, INT64_MAX, "tempo at").value_or(0));
    if (auto n = t->get("us_per_quarter")) {
      te.usPerQuarter = static_cast<uint32_t>(ctx.integer(*n, 0, 0xFFFFFFFFll, "us_per_quarter").value_or(500000));
    } else if (auto b = t->get("bpm")) {
      const auto bpm = b->value<double>();
      if (!bpm || *bpm < 1.0 || *bpm > 10000.0) {
        ctx.error(*b, "bpm must be a number 1..10000");
      } else {
        // Microseconds per quarter note, to the nearest; a double on purpose (set-up only).
        te.usPerQuarter = static_cast<uint32_t>(60000000.0 / *bpm + 0.5);
      }
    } else {
      ctx.error(e, "tempo entry needs us_per_quarter or bpm");
    }
    if (auto n = t->get("numerator")) te.numerator = ctx.byteValue(*n, {}, "numerator").value_or(4);
    if (auto n = t->get("denominator")) te.denominator = ctx.byteValue(*n, {}, "denominator").value_or(4);
    if (auto n = t->get("third")) te.third = ctx.byteValue(*n, {}, "third").value_or(8);
    if (!m.tempo.empty() && te.tick < m.tempo.back().tick) ctx.error(e, "tempo entries must be in tick order");
    m.tempo.push_back(te);
  }
}

void readGlobals(Ctx& ctx, const toml::node& node, SongModel& m) {
  const toml::table* t = ctx.table(node, "[globals]");
  if (!t) return;
  if (auto raw = t->get("bytes")) {
    if (t->size() != 1) ctx.error(node, "[globals]: bytes cannot be mixed with named fields");
    m.globals = ctx.bytes(*raw, "globals");
  } else {
    readFields(ctx, *t, globalFieldTable(), m.globals.data(), {}, "[globals]");
  }
}

void readPatches(Ctx& ctx, const toml::node& node, SongModel& m, std::map<std::string, int>& names) {
  const toml::array* a = ctx.array(node, "patch ([[patch]] tables)");
  if (!a) return;
  for (const toml::node& e : *a) {
    const toml::table* t = ctx.table(e, "patch");
    if (!t) continue;
    const int program = static_cast<int>(m.patches.size());
    std::string what = "patch " + std::to_string(program);
    if (auto n = t->get("name")) {
      if (auto s = ctx.string(*n, "patch name")) {
        if (!names.emplace(*s, program).second) ctx.error(*n, "patch name \"" + *s + "\" is used twice");
        what += " \"" + *s + "\"";
      }
    }
    Patch p = defaultPatch();
    readFields(ctx, *t, patchFieldTable(), p.bytes.data(), {"name", "routes"}, what);
    if (auto n = t->get("routes")) {
      if (const toml::array* routes = ctx.array(*n, what + " routes")) {
        if (routes->size() > PATCH_ROUTE_MAX) ctx.error(*n, what + ": more than 255 routes");
        for (const toml::node& r : *routes) {
          const toml::table* rt = ctx.table(r, "route");
          if (!rt) continue;
          checkKeys(ctx, *rt, {"from", "amount", "to"}, "route");
          const toml::node* from = rt->get("from");
          const toml::node* amount = rt->get("amount");
          const toml::node* to = rt->get("to");
          if (!from || !amount || !to) {
            ctx.error(r, "a route needs from, amount and to");
            continue;
          }
          PatchRoute pr{};
          auto src = ctx.byteValue(*from, routeSourceNames(), "route from");
          auto amt = ctx.byteValue(*amount, {}, "route amount");
          std::optional<uint8_t> dst;
          if (to->is_string()) {
            const std::string s = *to->value<std::string>();
            const FieldInfo* f = findPatchField(s);
            if (!f || f->byte >= ROUTE_DEST_COUNT) {
              ctx.error(*to, "route to: \"" + s + "\" is not a patch parameter (pan .. comp.out_gain) or 0..255");
            } else {
              dst = static_cast<uint8_t>(f->byte);
            }
          } else {
            dst = ctx.byteValue(*to, {}, "route to");
          }
          if (src && amt && dst) {
            pr.source = *src;
            pr.amount = *amt;
            pr.dest = *dst;
            p.routes.push_back(pr);
          }
        }
      }
    }
    m.patches.push_back(std::move(p));
  }
}

void readPatchMap(Ctx& ctx, const toml::node& node, SongModel& m) {
  if (const toml::table* t = ctx.table(node, "[patch_map]")) {
    checkKeys(ctx, *t, {"bytes"}, "[patch_map]");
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
    if (const toml::array* a = ctx.array(*texts, "speech texts")) {
      for (const toml::node& e : *a) {
        auto s = ctx.string(e, "speech text");
        if (s && s->find('\0') != std::string::npos) ctx.error(e, "a speech text cannot hold a zero byte");
        if (s) m.speechTexts.push_back(*s);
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
