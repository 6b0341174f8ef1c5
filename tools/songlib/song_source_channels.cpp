// The channels of a song source: explicit event lists and the patterns they play.
#include "songlib/song_source_read.h"

#include <algorithm>

namespace ember::songlib::source {

namespace {

// Merges generated events into a list: the list's own events come first at one tick.
template <typename E>
void mergeInto(std::vector<E>& list, std::vector<E>& gen) {
  // std::merge needs both inputs in tick order and takes from the first one on a tie. Only ticks
  // are compared, so with events at tick 256 in both lists the explicit one is placed first
  // whatever its velocity.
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
  // A bad position does not end the reading: the values are still checked, so one event can report
  // several mistakes, and ok decides at the end.
  auto tick = position(ctx, *a->get(0), tm, what + " position");
  std::array<uint8_t, N> v{};
  bool ok = tick.has_value();
  for (size_t i = 0; i < N; ++i) {
    const toml::node& n = *a->get(i + 1);
    // Names are looked up only when a map is passed, which the program list alone does; elsewhere
    // a string goes to byteValue like any other node.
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

// Equal ticks are allowed, as several events may share one. Only the first step back is reported,
// because one misplaced event could otherwise set off a run of messages. The number in the message
// counts from 1.
template <typename E>
void checkOrder(Ctx& ctx, const std::vector<E>& list, const toml::node& at, const std::string& what) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].tick < list[i - 1].tick) {
      ctx.error(at, what + ": event " + std::to_string(i + 1) + " comes before the one above it");
      return;
    }
  }
}

// The explicit lists of a channel: [at, ...] events in the order written.
void readLists(Ctx& ctx, const toml::table& t, const Song& s, const std::string& what, Track& tr) {
  const Timing& tm = s.timing;
  if (auto n = t.get("notes")) {
    if (const toml::array* a = ctx.array(*n, what + " notes")) {
      for (const toml::node& e : *a) {
        if (auto ev = eventArray<2>(ctx, e, tm, what + " note", nullptr))
          tr.notes.push_back({ev->first, ev->second[0], ev->second[1]});
      }
      checkOrder(ctx, tr.notes, *n, what + " notes");
    }
  }
  if (auto n = t.get("programs")) {
    if (const toml::array* a = ctx.array(*n, what + " programs")) {
      for (const toml::node& e : *a) {
        auto ev = eventArray<1>(ctx, e, tm, what + " program", &s.programNames);
        if (!ev) continue;
        // The engine reads seven bits of a program number.
        if ((ev->second[0] & 0x7Fu) >= s.patchCount) {
          ctx.error(e, what + ": program " + std::to_string(ev->second[0]) + " selects no patch (there are " +
                           std::to_string(s.patchCount) + ")");
        }
        // The byte is kept whole; only the check above masks it. Program 130 is tested as 130 &
        // 0x7F = 2, which is fine with three patches, and is still stored as 130.
        tr.programs.push_back({ev->first, ev->second[0]});
      }
      checkOrder(ctx, tr.programs, *n, what + " programs");
    }
  }
  if (auto n = t.get("bends")) {
    if (const toml::array* a = ctx.array(*n, what + " bends")) {
      for (const toml::node& e : *a) {
        if (auto ev = eventArray<2>(ctx, e, tm, what + " bend", nullptr))
          tr.bends.push_back({ev->first, ev->second[0], ev->second[1]});
      }
      checkOrder(ctx, tr.bends, *n, what + " bends");
    }
  }
  // The key counts from 1 and the array from 0: cc1 fills controllers[0] and cc7 fills
  // controllers[6].
  for (size_t c = 0; c < SONG_CONTROLLERS; ++c) {
    const std::string key = "cc" + std::to_string(c + 1);
    if (auto n = t.get(key)) {
      if (const toml::array* a = ctx.array(*n, what + " " + key)) {
        for (const toml::node& e : *a) {
          if (auto ev = eventArray<1>(ctx, e, tm, what + " " + key, nullptr))
            tr.controllers[c].push_back({ev->first, ev->second[0]});
        }
        checkOrder(ctx, tr.controllers[c], *n, what + " " + key);
      }
    }
  }
}

// The arrangement: each play entry's pattern over its bars.
Generated readPlay(Ctx& ctx, const toml::node& node, const Song& s, const std::string& what) {
  Generated g;
  const toml::array* a = ctx.array(node, what + " play");
  if (!a) return g;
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
    // Name, bars and transpose are all read before the entry can be skipped, so each can report
    // its own error.
    auto name = ctx.string(*pn, "pattern");
    auto range = barRange(ctx, *bn);
    int transpose = 0;
    if (auto tn = pt->get("transpose"))
      transpose = static_cast<int>(ctx.integer(*tn, -127, 127, "transpose").value_or(0));
    if (!name) continue;
    auto it = s.patterns.find(*name);
    if (it == s.patterns.end()) {
      ctx.error(*pn, "no pattern is named \"" + *name + "\"");
      continue;
    }
    if (!range) continue;
    // All entries add to the same g, so the events of a later entry may lie before or among those
    // of an earlier one. That is why the lists are sorted after the loop.
    playPattern(it->second, s.timing, range->first, range->second, transpose, g, ctx, e);
  }
  // Generated notes: by tick, a note-off before a note-on at one tick.
  std::stable_sort(g.notes.begin(), g.notes.end(), [](const NoteEvent& x, const NoteEvent& y) {
    // At one tick the comparison puts velocity 0 first. When a note ends at tick 512 and the same
    // note starts again there, the off must come before the on, or it would end the new note at
    // once. Other ties keep the order in which they were generated.
    return x.tick != y.tick ? x.tick < y.tick : (x.velocity == 0) > (y.velocity == 0);
  });
  for (auto& cc : g.cc) {
    // The stable sort matters at equal ticks: of two values for one controller, the one generated
    // later stays last.
    std::stable_sort(cc.begin(), cc.end(), [](const ValueEvent& x, const ValueEvent& y) { return x.tick < y.tick; });
  }
  return g;
}

void checkSteps(Ctx& ctx, const toml::table& t, const Track& tr, const std::string& what);

// Fills one Track in steps that build on each other: the explicit lists, then the arrangement
// merged into them, then the checks on the combined result. A missing or bad number ends it early,
// since there is no channel to fill.
void readChannel(Ctx& ctx, const toml::table& t, Song& s, std::array<bool, SONG_CHANNELS>& seen) {
  checkKeys(ctx, t,
            {"number", "name", "play", "notes", "programs", "bends", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7"},
            "channel");
  const toml::node* num = t.get("number");
  if (!num) {
    ctx.error(t, "a channel needs its number (0..15)");
    return;
  }
  const auto chNum = ctx.integer(*num, 0, SONG_CHANNELS - 1, "channel number");
  if (!chNum) return;
  const size_t ch = static_cast<size_t>(*chNum);
  // Reading goes on after a duplicate so that its lists are checked too; the recorded error
  // already makes the compile fail.
  if (seen[ch]) ctx.error(*num, "channel " + std::to_string(ch) + " is given twice");
  seen[ch] = true;
  const std::string what = "channel " + std::to_string(ch);
  // Counted after the duplicate check, so a repeated number alone does not hide the later checks.
  const size_t errorsBefore = ctx.errors.size();
  // The name is only checked to be a string; the model has no place for it.
  if (auto n = t.get("name")) ctx.string(*n, what + " name");
  Track& tr = s.model.channels[ch];
  readLists(ctx, t, s, what, tr);
  if (auto n = t.get("play")) {
    Generated g = readPlay(ctx, *n, s, what);
    // An arrangement adds notes and controller values only. Programs and bends come from the
    // explicit lists alone.
    mergeInto(tr.notes, g.notes);
    for (size_t c = 0; c < SONG_CONTROLLERS; ++c) mergeInto(tr.controllers[c], g.cc[c]);
  }
  if (ctx.errors.size() != errorsBefore) return;  // no follow-on messages from a list that failed
  if (tr.notes.empty() && tr.hasOtherEvents()) {
    ctx.warn(t, what +
                    " has program, bend or controller events but no notes: they are dropped (a channel without notes "
                    "keeps no events)");
    // The encoder throws for a channel with events but no notes, so the track is emptied here and
    // the mistake stays a warning. It also keeps the dropped events out of the song length.
    tr = Track{};
    return;
  }
  checkSteps(ctx, t, tr, what);
}

// Every list's steps fit in 24 bits; the message points at the list (or the arrangement).
void checkSteps(Ctx& ctx, const toml::table& t, const Track& tr, const std::string& what) {
  // Generic because the lists hold different event types; all it needs from them is a tick.
  auto check = [&](const auto& list, const char* key) {
    // The first event is measured from tick 0, so a list may not start later than tick 16777215.
    uint64_t prev = 0;
    for (const auto& e : list) {
      // The unsigned subtraction cannot wrap: a list out of order has recorded an error, and
      // readChannel returns before coming here.
      if (e.tick - prev > TICK_DIFF_MAX) {
        const toml::node* at = t.get(key);
        // Without an explicit list under this key the events came from the arrangement, so the
        // message points there, or at the channel table as a last resort.
        if (!at) at = t.get("play");
        ctx.error(at ? *at : static_cast<const toml::node&>(t), what + " " + key + ": the event at tick " +
                                                                    std::to_string(e.tick) +
                                                                    " is more than 2^24-1 ticks after the one before");
        return;
      }
      prev = e.tick;
    }
  };
  check(tr.notes, "notes");
  check(tr.programs, "programs");
  check(tr.bends, "bends");
  for (int c = 0; c < SONG_CONTROLLERS; ++c)
    check(tr.controllers[static_cast<size_t>(c)], ("cc" + std::to_string(c + 1)).c_str());
}

}  // namespace

// Channels may be written in any order, as each names its own number; seen is shared by all the
// tables to catch repeats. A channel that no table names keeps its empty Track.
void readChannels(Ctx& ctx, const toml::node& node, Song& s) {
  std::array<bool, SONG_CHANNELS> seen{};
  if (const toml::array* a = ctx.array(node, "channel ([[channel]] tables)")) {
    for (const toml::node& e : *a) {
      if (const toml::table* t = ctx.table(e, "channel")) {
        readChannel(ctx, *t, s, seen);
      }
    }
  }
}

// Finds the latest tick over the tempo entries and every channel list, or 0 for a song without
// events. For the channel lists it looks only at the last element, which relies on their being in
// tick order. Notes count by their events, so a final note-off is included.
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
