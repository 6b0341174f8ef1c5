// The channels of a song source: explicit event lists and the patterns they play.
#include "songlib/song_source_read.h"

#include <algorithm>

namespace ember::songlib::source {

namespace {

// Merges generated events into a list: the list's own events come first at one tick.
template <typename E>
void mergeInto(std::vector<E>& list, std::vector<E>& gen) {
  std::vector<E> out;
  out.reserve(list.size() + gen.size());
  std::merge(list.begin(), list.end(), gen.begin(), gen.end(), std::back_inserter(out),
             [](const E& a, const E& b) { return a.tick < b.tick; });
  list = std::move(out);
}

// One explicit event: [at, value, ...]; values may be names for programs.
template <size_t N>
std::optional<std::pair<uint64_t, std::array<uint8_t, N>>> eventArray(Ctx& ctx, const toml::node& e, const Timing& tm,
                                                                     const std::string& what,
                                                                     const std::map<std::string, int>* programNames) {
  const toml::array* a = e.as_array();
  if (!a || a->size() != N + 1) {
    ctx.error(e, what + " must be [at, " + (N == 1 ? "value]" : "value, value]"));
    return std::nullopt;
  }
  auto tick = position(ctx, *a->get(0), tm, what + " position");
  std::array<uint8_t, N> v{};
  bool ok = tick.has_value();
  for (size_t i = 0; i < N; ++i) {
    const toml::node& n = *a->get(i + 1);
    if (programNames && n.is_string()) {
      const std::string s = *n.value<std::string>();
      auto it = programNames->find(s);
      if (it == programNames->end()) {
        ctx.error(n, "no patch is named \"" + s + "\"");
        ok = false;
      } else {
        v[i] = static_cast<uint8_t>(it->second);
      }
      continue;
    }
    auto b = ctx.byteValue(n, {}, what + " value");
    if (!b) ok = false;
    v[i] = b.value_or(0);
  }
  if (!ok) return std::nullopt;
  return std::pair<uint64_t, std::array<uint8_t, N>>(*tick, v);
}

template <typename E>
void checkOrder(Ctx& ctx, const std::vector<E>& list, const toml::node& at, const std::string& what) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].tick < list[i - 1].tick) {
      ctx.error(at, what + ": event " + std::to_string(i + 1) + " comes before the one above it");
      return;
    }
  }
}

void readChannel(Ctx& ctx, const toml::table& t, SongModel& m, const Timing& tm, const std::map<std::string, Pattern>& patterns,
                 const std::map<std::string, int>& programNames, uint32_t patchCount, std::array<bool, SONG_CHANNELS>& seen) {
  checkKeys(ctx, t, {"number", "name", "play", "notes", "programs", "bends", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7"},
            "channel");
  const toml::node* num = t.get("number");
  if (!num) {
    ctx.error(t, "a channel needs its number (0..15)");
    return;
  }
  const auto chNum = ctx.integer(*num, 0, SONG_CHANNELS - 1, "channel number");
  if (!chNum) return;
  const int ch = static_cast<int>(*chNum);
  if (seen[ch]) ctx.error(*num, "channel " + std::to_string(ch) + " is given twice");
  seen[ch] = true;
  const std::string what = "channel " + std::to_string(ch);
  Track& tr = m.channels[ch];
  if (auto n = t.get("notes")) {
    if (const toml::array* a = ctx.array(*n, what + " notes")) {
      for (const toml::node& e : *a) {
        if (auto ev = eventArray<2>(ctx, e, tm, what + " note", nullptr)) tr.notes.push_back({ev->first, ev->second[0], ev->second[1]});
      }
      checkOrder(ctx, tr.notes, *n, what + " notes");
    }
  }
  if (auto n = t.get("programs")) {
    if (const toml::array* a = ctx.array(*n, what + " programs")) {
      for (const toml::node& e : *a) {
        auto ev = eventArray<1>(ctx, e, tm, what + " program", &programNames);
        if (!ev) continue;
        // The engine reads seven bits of a program number.
        if ((ev->second[0] & 0x7Fu) >= patchCount) {
          ctx.error(e, what + ": program " + std::to_string(ev->second[0]) + " selects no patch (there are " +
                           std::to_string(patchCount) + ")");
        }
        tr.programs.push_back({ev->first, ev->second[0]});
      }
      checkOrder(ctx, tr.programs, *n, what + " programs");
    }
  }
  if (auto n = t.get("bends")) {
    if (const toml::array* a = ctx.array(*n, what + " bends")) {
      for (const toml::node& e : *a) {
        if (auto ev = eventArray<2>(ctx, e, tm, what + " bend", nullptr)) tr.bends.push_back({ev->first, ev->second[0], ev->second[1]});
      }
      checkOrder(ctx, tr.bends, *n, what + " bends");
    }
  }
  for (int c = 0; c < SONG_CONTROLLERS; ++c) {
    const std::string key = "cc" + std::to_string(c + 1);
    if (auto n = t.get(key)) {
      if (const toml::array* a = ctx.array(*n, what + " " + key)) {
        for (const toml::node& e : *a) {
          if (auto ev = eventArray<1>(ctx, e, tm, what + " " + key, nullptr)) tr.controllers[c].push_back({ev->first, ev->second[0]});
        }
        checkOrder(ctx, tr.controllers[c], *n, what + " " + key);
      }
    }
  }
  Generated g;
  if (auto n = t.get("play")) {
    if (const toml::array* a = ctx.array(*n, what + " play")) {
      for (const toml::node& e : *a) {
        const toml::table* pt = ctx.table(e, "play entry");
        if (!pt) continue;
        checkKeys(ctx, *pt, {"pattern", "bars", "transpose"}, "play entry");
        const toml::node* pn = pt->get("pattern");
        const toml::node* bn = pt->get("bars");
        if (!pn || !bn) {
          ctx.error(e, "a play entry needs pattern and bars");
          continue;
        }
        auto name = ctx.string(*pn, "pattern");
        auto range = barRange(ctx, *bn);
        int transpose = 0;
        if (auto tn = pt->get("transpose")) transpose = static_cast<int>(ctx.integer(*tn, -127, 127, "transpose").value_or(0));
        if (!name) continue;
        auto it = patterns.find(*name);
        if (it == patterns.end()) {
          ctx.error(*pn, "no pattern is named \"" + *name + "\"");
          continue;
        }
        if (!range) continue;
        playPattern(it->second, tm, range->first, range->second, transpose, g, ctx, e);
      }
    }
  }
  // Generated notes: by tick, a note-off before a note-on at one tick.
  std::stable_sort(g.notes.begin(), g.notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.tick != b.tick ? a.tick < b.tick : (a.velocity == 0) > (b.velocity == 0);
  });
  mergeInto(tr.notes, g.notes);
  for (int c = 0; c < SONG_CONTROLLERS; ++c) {
    std::stable_sort(g.cc[c].begin(), g.cc[c].end(), [](const ValueEvent& a, const ValueEvent& b) { return a.tick < b.tick; });
    mergeInto(tr.controllers[c], g.cc[c]);
  }
  if (tr.notes.empty() && tr.hasOtherEvents()) {
    ctx.error(t, what + " has program, bend or controller events but no notes: a channel without notes keeps no events");
  }
}

}  // namespace

void readChannels(Ctx& ctx, const toml::node& node, Song& s) {
  std::array<bool, SONG_CHANNELS> seen{};
  if (const toml::array* a = ctx.array(node, "channel ([[channel]] tables)")) {
    for (const toml::node& e : *a) {
      if (const toml::table* t = ctx.table(e, "channel")) {
        readChannel(ctx, *t, s.model, s.timing, s.patterns, s.programNames, s.patchCount, seen);
      }
    }
  }
}

uint64_t lastTick(const SongModel& m) {
  uint64_t last = 0;
  for (const auto& te : m.tempo) last = std::max(last, te.tick);
  for (const auto& tr : m.channels) {
    if (!tr.notes.empty()) last = std::max(last, tr.notes.back().tick);
    if (!tr.programs.empty()) last = std::max(last, tr.programs.back().tick);
    if (!tr.bends.empty()) last = std::max(last, tr.bends.back().tick);
    for (const auto& c : tr.controllers) {
      if (!c.empty()) last = std::max(last, c.back().tick);
    }
  }
  return last;
}

}  // namespace ember::songlib::source
