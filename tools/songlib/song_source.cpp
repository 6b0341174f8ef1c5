// Song source: the TOML text form of a song (globals, patches, speech texts, patterns and an
// arrangement, explicit events) compiled into a SongModel, and any SongModel written back as text.
#include "songlib/song_source.h"

#include <toml++/toml.h>

#include "player/song.h"
#include "songlib/patch_fields.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace ember::songlib {

SourceError::SourceError(std::vector<std::string> list)
    : std::runtime_error([&] {
        std::string all;
        for (const auto& m : list) all += (all.empty() ? "" : "\n") + m;
        return all;
      }()),
      messages(std::move(list)) {}

namespace {

constexpr size_t GLOBAL_PARAM_BYTES_READ = 22;  // the engine reads this much of the global block

// ---- Names -------------------------------------------------------------------------------

using Names = std::span<const char* const>;

const Names SOURCES = routeSourceNames();

int lookupName(Names n, const std::string& s) {
  for (size_t i = 0; i < n.size(); ++i) {
    if (s == n[i]) return static_cast<int>(i);
  }
  return -1;
}

std::string nameList(Names n) {
  std::string s;
  for (const char* x : n) s += (s.empty() ? "" : ", ") + std::string(x);
  return s;
}

// ---- Diagnostics and value readers -------------------------------------------------------

struct Ctx {
  std::string file;
  std::vector<std::string> errors;

  void error(const toml::source_region& at, const std::string& msg) {
    errors.push_back(file + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column) + ": " + msg);
  }
  void error(const toml::node& at, const std::string& msg) { error(at.source(), msg); }

  std::optional<int64_t> integer(const toml::node& n, int64_t lo, int64_t hi, const std::string& what) {
    const auto v = n.value_exact<int64_t>();
    if (!v) {
      error(n, what + " must be an integer");
      return std::nullopt;
    }
    if (*v < lo || *v > hi) {
      error(n, what + " " + std::to_string(*v) + " is not " + std::to_string(lo) + ".." + std::to_string(hi));
      return std::nullopt;
    }
    return v;
  }

  // An integer 0..255, or a name from the list.
  std::optional<uint8_t> byteValue(const toml::node& n, Names names, const std::string& what) {
    if (!names.empty() && n.is_string()) {
      const std::string s = *n.value<std::string>();
      const int v = lookupName(names, s);
      if (v < 0) {
        error(n, what + ": unknown name \"" + s + "\" (one of " + nameList(names) + ", or 0..255)");
        return std::nullopt;
      }
      return static_cast<uint8_t>(v);
    }
    const auto v = integer(n, 0, 255, what);
    if (!v) return std::nullopt;
    return static_cast<uint8_t>(*v);
  }

  std::optional<std::string> string(const toml::node& n, const std::string& what) {
    if (!n.is_string()) {
      error(n, what + " must be a string");
      return std::nullopt;
    }
    return *n.value<std::string>();
  }

  const toml::table* table(const toml::node& n, const std::string& what) {
    if (!n.is_table()) {
      error(n, what + " must be a table");
      return nullptr;
    }
    return n.as_table();
  }

  const toml::array* array(const toml::node& n, const std::string& what) {
    if (!n.is_array()) {
      error(n, what + " must be an array");
      return nullptr;
    }
    return n.as_array();
  }

  std::vector<uint8_t> bytes(const toml::node& n, const std::string& what) {
    std::vector<uint8_t> out;
    if (const toml::array* a = array(n, what)) {
      for (const toml::node& e : *a) {
        if (auto b = byteValue(e, {}, what + " byte")) out.push_back(*b);
      }
    }
    return out;
  }
};

// Reads a table of named fields into bytes: keys are top-level fields or groups of fields.
// `skip` lists keys handled by the caller.
void readFields(Ctx& ctx, const toml::table& t, std::span<const FieldInfo> fields, uint8_t* out,
                std::initializer_list<const char*> skip, const std::string& what) {
  for (auto&& [key, node] : t) {
    const std::string k(key.str());
    if (std::find_if(skip.begin(), skip.end(), [&](const char* s) { return k == s; }) != skip.end()) continue;
    bool isGroup = false;
    int byte = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string_view p = fields[i].path;
      if (p == k) byte = static_cast<int>(i);
      if (p.size() > k.size() && p.compare(0, k.size(), k) == 0 && p[k.size()] == '.') isGroup = true;
    }
    if (byte >= 0) {
      if (auto v = ctx.byteValue(node, fields[byte].valueNames, k)) out[byte] = *v;
      continue;
    }
    if (!isGroup) {
      ctx.error(key.source(), what + ": unknown field \"" + k + "\"");
      continue;
    }
    const toml::table* g = ctx.table(node, k);
    if (!g) continue;
    for (auto&& [sub, subNode] : *g) {
      const std::string path = k + "." + std::string(sub.str());
      auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldInfo& f) { return path == f.path; });
      if (it == fields.end()) {
        ctx.error(sub.source(), what + ": unknown field \"" + path + "\"");
        continue;
      }
      if (auto v = ctx.byteValue(subNode, it->valueNames, path)) out[it - fields.begin()] = *v;
    }
  }
}

void checkKeys(Ctx& ctx, const toml::table& t, std::initializer_list<const char*> allowed, const std::string& what) {
  for (auto&& [key, node] : t) {
    const std::string k(key.str());
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* s) { return k == s; }) == allowed.end()) {
      ctx.error(key.source(), what + ": unknown key \"" + k + "\"");
    }
  }
}

// ---- Music -------------------------------------------------------------------------------

struct Timing {
  uint64_t beatTicks = 512;
  uint64_t barTicks = 2048;
};

// A position: ticks, or "bar:beat" / "bar:beat:tick" counted from 1:1:0.
std::optional<uint64_t> position(Ctx& ctx, const toml::node& n, const Timing& tm, const std::string& what) {
  if (n.is_integer()) {
    auto v = ctx.integer(n, 0, INT64_MAX, what);
    if (!v) return std::nullopt;
    return static_cast<uint64_t>(*v);
  }
  if (!n.is_string()) {
    ctx.error(n, what + " must be a tick count or \"bar:beat[:tick]\"");
    return std::nullopt;
  }
  const std::string s = *n.value<std::string>();
  unsigned long long bar = 0, beat = 1, tick = 0;
  char extra = 0;
  const int got = std::sscanf(s.c_str(), "%llu:%llu:%llu%c", &bar, &beat, &tick, &extra);
  if (got < 2 || got > 3 || bar < 1 || beat < 1 || bar > 100000 || beat > 1000 || tick > 1000000) {
    ctx.error(n, what + " \"" + s + "\" is not \"bar:beat[:tick]\" (bar and beat from 1)");
    return std::nullopt;
  }
  return (bar - 1) * tm.barTicks + (beat - 1) * tm.beatTicks + tick;
}

// "c4" is note 60; sharps '#', flats 'b'; octaves -1..9.
std::optional<int> noteNumber(const std::string& s) {
  static const int pitch[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  if (s.size() < 2 || s[0] < 'a' || s[0] > 'g') return std::nullopt;
  int n = pitch[s[0] - 'a'];
  size_t i = 1;
  if (s[i] == '#') {
    ++n;
    ++i;
  } else if (s[i] == 'b' && i + 1 < s.size()) {
    --n;
    ++i;
  }
  const std::string oct = s.substr(i);
  if (oct != "-1" && (oct.size() != 1 || oct[0] < '0' || oct[0] > '9')) return std::nullopt;
  n += 12 * (std::stoi(oct) + 1);
  if (n < 0 || n > 127) return std::nullopt;
  return n;
}

std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string t;
  while (in >> t) {
    if (t != "|") out.push_back(t);
  }
  return out;
}

struct Step {
  std::vector<int> notes;  // empty: rest or hold
  int velocity = 0;
  bool hold = false;
};

struct Pattern {
  int bars = 1;
  int grid = 16;
  int gate = 100;  // percent of the written length that sounds
  bool trigger = false;  // note-ons only: for sounds whose envelope ends by itself
  std::vector<Step> steps;
  std::array<std::vector<int>, SONG_CONTROLLERS> cc;  // per step, -1 for none
  bool hasNotes = false;
};

std::string joinedText(Ctx& ctx, const toml::node& n, const std::string& what) {
  if (n.is_string()) return *n.value<std::string>();
  std::string all;
  if (const toml::array* a = ctx.array(n, what + " (a string or an array of strings)")) {
    for (const toml::node& e : *a) {
      if (auto s = ctx.string(e, what)) all += " " + *s;
    }
  }
  return all;
}

std::optional<Pattern> readPattern(Ctx& ctx, const std::string& name, const toml::table& t) {
  const std::string what = "pattern \"" + name + "\"";
  checkKeys(ctx, t, {"bars", "grid", "velocity", "gate", "trigger", "notes", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7"}, what);
  Pattern p;
  int velocity = 100;
  if (auto n = t.get("bars")) p.bars = static_cast<int>(ctx.integer(*n, 1, 1024, what + " bars").value_or(1));
  if (auto n = t.get("grid")) p.grid = static_cast<int>(ctx.integer(*n, 1, 1024, what + " grid").value_or(16));
  if (auto n = t.get("velocity")) velocity = static_cast<int>(ctx.integer(*n, 1, 127, what + " velocity").value_or(100));
  if (auto n = t.get("gate")) p.gate = static_cast<int>(ctx.integer(*n, 1, 100, what + " gate").value_or(100));
  if (auto n = t.get("trigger")) {
    if (!n->is_boolean()) {
      ctx.error(*n, what + " trigger must be true or false");
    } else {
      p.trigger = *n->value<bool>();
    }
  }
  const size_t count = static_cast<size_t>(p.bars) * p.grid;
  bool ok = true;
  if (const toml::node* n = t.get("notes")) {
    const auto toks = tokens(joinedText(ctx, *n, what + " notes"));
    if (toks.size() != count) {
      ctx.error(*n, what + " notes: " + std::to_string(toks.size()) + " steps, the pattern has " + std::to_string(count) +
                        " (bars x grid)");
      ok = false;
    }
    p.hasNotes = true;
    for (size_t i = 0; i < toks.size(); ++i) {
      const std::string& tok = toks[i];
      Step st;
      if (tok == ".") {
      } else if (tok == "-") {
        st.hold = true;
        if (i == 0) {
          ctx.error(*n, what + " notes: step 1 holds nothing");
          ok = false;
        }
      } else {
        std::string chord = tok;
        st.velocity = velocity;
        if (const size_t colon = tok.find(':'); colon != std::string::npos) {
          chord = tok.substr(0, colon);
          const std::string v = tok.substr(colon + 1);
          const bool digits = !v.empty() && v.size() <= 3 && std::all_of(v.begin(), v.end(), ::isdigit);
          st.velocity = digits ? std::stoi(v) : -1;
          if (st.velocity < 1 || st.velocity > 127) {
            ctx.error(*n, what + " notes: step " + std::to_string(i + 1) + " \"" + tok + "\": velocity is not 1..127");
            ok = false;
          }
        }
        size_t at = 0;
        while (at <= chord.size()) {
          const size_t plus = std::min(chord.find('+', at), chord.size());
          const std::string one = chord.substr(at, plus - at);
          if (auto k = noteNumber(one)) {
            st.notes.push_back(*k);
          } else {
            ctx.error(*n, what + " notes: step " + std::to_string(i + 1) + " \"" + tok +
                              "\" is not a note (c4 is 60; c#4, db4), a chord (c4+e4), '.' or '-'");
            ok = false;
          }
          at = plus + 1;
        }
      }
      p.steps.push_back(st);
    }
  }
  for (int c = 0; c < SONG_CONTROLLERS; ++c) {
    const toml::node* n = t.get("cc" + std::to_string(c + 1));
    if (!n) continue;
    const auto toks = tokens(joinedText(ctx, *n, what + " cc"));
    if (toks.size() != count) {
      ctx.error(*n, what + " cc" + std::to_string(c + 1) + ": " + std::to_string(toks.size()) + " steps, the pattern has " +
                        std::to_string(count));
      ok = false;
    }
    for (size_t i = 0; i < toks.size(); ++i) {
      int v = -1;
      if (toks[i] != ".") {
        const bool digits = toks[i].size() <= 3 && std::all_of(toks[i].begin(), toks[i].end(), ::isdigit);
        v = digits ? std::stoi(toks[i]) : 999;
        if (v > 127) {
          ctx.error(*n, what + " cc" + std::to_string(c + 1) + ": step " + std::to_string(i + 1) + " \"" + toks[i] +
                            "\" is not 0..127 or '.'");
          ok = false;
          v = -1;
        }
      }
      p.cc[c].push_back(v);
    }
  }
  if (!ok) return std::nullopt;
  return p;
}

struct Generated {
  std::vector<NoteEvent> notes;
  std::array<std::vector<ValueEvent>, SONG_CONTROLLERS> cc;
};

// Plays a pattern over bars [first, last] (1-based), repeating it; notes are cut at the end.
void playPattern(const Pattern& p, const Timing& tm, uint64_t first, uint64_t last, int transpose, Generated& g, Ctx& ctx,
                 const toml::node& at) {
  const uint64_t start = (first - 1) * tm.barTicks;
  const uint64_t end = last * tm.barTicks;
  const uint64_t span = static_cast<uint64_t>(p.bars) * tm.barTicks;
  const size_t count = static_cast<size_t>(p.bars) * p.grid;
  auto stepTick = [&](uint64_t base, size_t s) { return base + s * span / count; };
  bool rangeWarned = false;
  for (uint64_t base = start; base < end; base += span) {
    for (size_t s = 0; s < p.steps.size(); ++s) {
      const Step& st = p.steps[s];
      if (st.notes.empty()) continue;
      const uint64_t on = stepTick(base, s);
      if (on >= end) break;
      size_t len = 1;
      while (s + len < p.steps.size() && p.steps[s + len].hold) ++len;
      uint64_t off = on + (stepTick(base, s + len) - on) * p.gate / 100;
      off = std::min(std::max(off, on + 1), end);
      for (int k : st.notes) {
        const int note = k + transpose;
        if (note < 0 || note > 127) {
          if (!rangeWarned) ctx.error(at, "transposed note " + std::to_string(note) + " is outside 0..127");
          rangeWarned = true;
          continue;
        }
        g.notes.push_back({on, static_cast<uint8_t>(note), static_cast<uint8_t>(st.velocity)});
        if (!p.trigger) g.notes.push_back({off, static_cast<uint8_t>(note), 0});
      }
    }
    for (int c = 0; c < SONG_CONTROLLERS; ++c) {
      for (size_t s = 0; s < p.cc[c].size(); ++s) {
        const uint64_t t = stepTick(base, s);
        if (p.cc[c][s] >= 0 && t < end) g.cc[c].push_back({t, static_cast<uint8_t>(p.cc[c][s])});
      }
    }
  }
}

// Merges generated events into a list: the list's own events come first at one tick.
template <typename E>
void mergeInto(std::vector<E>& list, std::vector<E>& gen) {
  std::vector<E> out;
  out.reserve(list.size() + gen.size());
  std::merge(list.begin(), list.end(), gen.begin(), gen.end(), std::back_inserter(out),
             [](const E& a, const E& b) { return a.tick < b.tick; });
  list = std::move(out);
}

std::optional<std::pair<uint64_t, uint64_t>> barRange(Ctx& ctx, const toml::node& n) {
  if (n.is_integer()) {
    auto v = ctx.integer(n, 1, 100000, "bars");
    if (!v) return std::nullopt;
    return std::pair<uint64_t, uint64_t>(*v, *v);
  }
  if (n.is_string()) {
    const std::string s = *n.value<std::string>();
    unsigned long long a = 0, b = 0;
    char extra = 0;
    if (std::sscanf(s.c_str(), "%llu-%llu%c", &a, &b, &extra) == 2 && a >= 1 && b >= a && b <= 100000) {
      return std::pair<uint64_t, uint64_t>(a, b);
    }
  }
  ctx.error(n, "bars must be a bar number or \"first-last\" (from 1)");
  return std::nullopt;
}

// ---- Sections ------------------------------------------------------------------------------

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
          auto src = ctx.byteValue(*from, SOURCES, "route from");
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

// ---- Writing -------------------------------------------------------------------------------

// A TOML basic string, or nothing when the text holds bytes a TOML string cannot carry.
std::optional<std::string> quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string valueText(uint8_t v, Names names) {
  if (v < names.size()) return std::string("\"") + names[v] + "\"";
  return std::to_string(v);
}

void writeFields(std::ostream& o, std::span<const FieldInfo> fields, const uint8_t* bytes) {
  size_t i = 0;
  while (i < fields.size()) {
    const std::string p = fields[i].path;
    const size_t dot = p.find('.');
    if (dot == std::string::npos) {
      o << p << " = " << valueText(bytes[i], fields[i].valueNames) << "\n";
      ++i;
      continue;
    }
    const std::string group = p.substr(0, dot);
    o << group << " = { ";
    bool first = true;
    while (i < fields.size() && group == fields[i].group) {
      o << (first ? "" : ", ") << fields[i].key << " = " << valueText(bytes[i], fields[i].valueNames);
      first = false;
      ++i;
    }
    o << " }\n";
  }
}

void writeBytes(std::ostream& o, const std::vector<uint8_t>& b) {
  o << "bytes = [";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 24 == 0) o << "\n  ";
    o << int(b[i]) << ",";
  }
  o << (b.empty() ? "]\n" : "\n]\n");
}

template <typename E, typename Row>
void writeList(std::ostream& o, const char* key, const std::vector<E>& list, Row row) {
  if (list.empty()) return;
  o << key << " = [";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i % 8 == 0) o << "\n  ";
    o << row(list[i]) << ", ";
  }
  o << "\n]\n";
}

}  // namespace

SongModel compileSongSource(const std::string& text, const std::string& fileName) {
  Ctx ctx{fileName, {}};
  toml::table root;
  try {
    root = toml::parse(text, fileName);
  } catch (const toml::parse_error& e) {
    ctx.error(e.source(), std::string(e.description()));
    throw SourceError(ctx.errors);
  }
  checkKeys(ctx, root, {"song", "tempo", "globals", "patch", "patch_map", "speech", "trailing", "patterns", "channel"},
            "song source");
  SongModel m;
  bool lengthGiven = false;
  if (auto n = root.get("song")) {
    if (const toml::table* t = ctx.table(*n, "[song]")) {
      checkKeys(ctx, *t, {"title", "author", "division", "length"}, "[song]");
      if (auto v = t->get("title")) m.title = ctx.string(*v, "title").value_or("");
      if (auto v = t->get("author")) m.author = ctx.string(*v, "author").value_or("");
      if (auto v = t->get("division")) m.division = static_cast<uint32_t>(ctx.integer(*v, 1, 0xFFFFFFFFll, "division").value_or(128));
      if (auto v = t->get("length")) {
        m.songLength = static_cast<uint32_t>(ctx.integer(*v, 0, 0xFFFFFFFFll, "length").value_or(0));
        lengthGiven = true;
      }
    }
  }
  if (auto n = root.get("tempo")) readTempo(ctx, *n, m);
  Timing tm;
  {
    const uint64_t num = m.tempo.empty() || !m.tempo[0].numerator ? 4 : m.tempo[0].numerator;
    const uint64_t den = m.tempo.empty() || !m.tempo[0].denominator ? 4 : m.tempo[0].denominator;
    tm.beatTicks = std::max<uint64_t>(1, m.division * 4ull / den);
    tm.barTicks = tm.beatTicks * num;
  }
  m.globals = defaultGlobals();
  if (auto n = root.get("globals")) {
    if (const toml::table* t = ctx.table(*n, "[globals]")) {
      if (auto raw = t->get("bytes")) {
        if (t->size() != 1) ctx.error(*n, "[globals]: bytes cannot be mixed with named fields");
        m.globals = ctx.bytes(*raw, "globals");
      } else {
        readFields(ctx, *t, globalFieldTable(), m.globals.data(), {}, "[globals]");
      }
    }
  }
  std::map<std::string, int> programNames;
  if (auto n = root.get("patch")) readPatches(ctx, *n, m, programNames);
  if (auto n = root.get("patch_map")) {
    if (root.get("patch")) ctx.error(*n, "[patch_map] bytes and [[patch]] tables cannot both be given");
    if (const toml::table* t = ctx.table(*n, "[patch_map]")) {
      checkKeys(ctx, *t, {"bytes"}, "[patch_map]");
      if (auto raw = t->get("bytes")) m.patchMapRaw = ctx.bytes(*raw, "patch_map");
    }
  }
  if (auto n = root.get("speech")) {
    if (const toml::table* t = ctx.table(*n, "[speech]")) {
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
  }
  if (auto n = root.get("trailing")) {
    if (const toml::table* t = ctx.table(*n, "[trailing]")) {
      checkKeys(ctx, *t, {"bytes"}, "[trailing]");
      if (auto raw = t->get("bytes")) m.trailing = ctx.bytes(*raw, "trailing");
    }
  }
  std::map<std::string, Pattern> patterns;
  if (auto n = root.get("patterns")) {
    if (const toml::table* t = ctx.table(*n, "[patterns]")) {
      for (auto&& [key, node] : *t) {
        const std::string name(key.str());
        if (const toml::table* pt = ctx.table(node, "pattern \"" + name + "\"")) {
          if (auto p = readPattern(ctx, name, *pt)) patterns.emplace(name, std::move(*p));
        }
      }
    }
  }
  uint32_t patchCount = static_cast<uint32_t>(m.patches.size());
  if (m.patchMapRaw) {
    const auto& raw = *m.patchMapRaw;
    patchCount = raw.size() < 4 ? 0 : (raw[0] | raw[1] << 8 | raw[2] << 16 | uint32_t(raw[3]) << 24) / 4;
  }
  if (m.speechTexts.size() > SONG_SPEECH_SLOTS) {
    ctx.error(*root.get("speech"), "more than " + std::to_string(SONG_SPEECH_SLOTS) + " speech texts");
  }
  if (m.globals.size() < GLOBAL_PARAM_BYTES_READ) {
    ctx.error(root.get("globals") ? root.get("globals")->source() : root.source(),
              "the global block has " + std::to_string(m.globals.size()) + " bytes; the engine reads " +
                  std::to_string(GLOBAL_PARAM_BYTES_READ));
  }
  if (auto n = root.get("channel")) {
    std::array<bool, SONG_CHANNELS> seen{};
    if (const toml::array* a = ctx.array(*n, "channel ([[channel]] tables)")) {
      for (const toml::node& e : *a) {
        if (const toml::table* t = ctx.table(e, "channel")) readChannel(ctx, *t, m, tm, patterns, programNames, patchCount, seen);
      }
    }
  }
  if (!lengthGiven) m.songLength = static_cast<uint32_t>(std::min<uint64_t>(lastTick(m), 0xFFFFFFFFu));
  // Whatever the checks above do not catch, the player's own checked loader does.
  if (ctx.errors.empty()) {
    try {
      const std::vector<uint8_t> image = encodeSong(m);
      static SongIndex index;
      std::string error;
      if (!songParseChecked(index, image.data(), image.size(), error)) {
        ctx.errors.push_back(fileName + ":1:1: the image would not load: " + error);
      }
    } catch (const SongError& e) {
      ctx.errors.push_back(fileName + ":1:1: " + e.what());
    }
  }
  if (!ctx.errors.empty()) throw SourceError(ctx.errors);
  return m;
}

SongModel compileSongFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SourceError({path + ": cannot be read"});
  std::ostringstream text;
  text << in.rdbuf();
  return compileSongSource(text.str(), path);
}

std::string decompileSong(const SongModel& m) {
  std::ostringstream o;
  o << "# An ember song image written out as source; `ember compile` turns it back into the same bytes.\n\n";
  o << "[song]\n";
  if (auto q = quoted(m.title); q && !m.title.empty()) o << "title = " << *q << "\n";
  if (auto q = quoted(m.author); q && !m.author.empty()) o << "author = " << *q << "\n";
  o << "division = " << m.division << "\nlength = " << m.songLength << "\n";
  for (const TempoEntry& t : m.tempo) {
    o << "\n[[tempo]]\nat = " << t.tick << "\nus_per_quarter = " << t.usPerQuarter << "\nnumerator = " << int(t.numerator)
      << "\ndenominator = " << int(t.denominator) << "\nthird = " << int(t.third) << "\n";
  }
  o << "\n[globals]\n";
  if (m.globals.size() == globalFieldTable().size()) {
    writeFields(o, globalFieldTable(), m.globals.data());
  } else {
    writeBytes(o, m.globals);
  }
  if (m.patchMapRaw) {
    o << "\n[patch_map]\n";
    writeBytes(o, *m.patchMapRaw);
  } else {
    for (size_t i = 0; i < m.patches.size(); ++i) {
      const Patch& p = m.patches[i];
      o << "\n[[patch]] # program " << i << "\n";
      writeFields(o, patchFieldTable(), p.bytes.data());
      o << "routes = [\n";
      for (const PatchRoute& r : p.routes) {
        o << "  { from = " << valueText(r.source, SOURCES) << ", amount = " << int(r.amount) << ", to = ";
        if (r.dest < ROUTE_DEST_COUNT) {
          o << "\"" << patchFieldName(r.dest) << "\"";
        } else {
          o << int(r.dest);
        }
        o << " },\n";
      }
      o << "]\n";
    }
    if (m.patches.empty()) o << "\n[patch_map]\nbytes = []\n";
  }
  // Texts go as strings when each one can be written as one; otherwise the block goes raw.
  std::vector<uint8_t> speechRaw;
  bool speechAsTexts = !m.speechRaw && !m.speechTexts.empty();
  for (const std::string& t : m.speechTexts) speechAsTexts = speechAsTexts && quoted(t).has_value();
  if (speechAsTexts) {
    o << "\n[speech]\ntexts = [";
    for (size_t i = 0; i < m.speechTexts.size(); ++i) o << (i ? ", " : "") << *quoted(m.speechTexts[i]);
    o << "]\n";
  } else if (m.speechRaw || !m.speechTexts.empty()) {
    o << "\n[speech]\n";
    writeBytes(o, encodeSpeechBlock(m));
  }
  if (!m.trailing.empty()) {
    o << "\n[trailing]\n";
    writeBytes(o, m.trailing);
  }
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& t = m.channels[ch];
    if (t.empty()) continue;
    o << "\n[[channel]]\nnumber = " << ch << "\n";
    writeList(o, "notes", t.notes, [](const NoteEvent& e) {
      return "[" + std::to_string(e.tick) + ", " + std::to_string(e.note) + ", " + std::to_string(e.velocity) + "]";
    });
    auto value = [](const ValueEvent& e) { return "[" + std::to_string(e.tick) + ", " + std::to_string(e.value) + "]"; };
    writeList(o, "programs", t.programs, value);
    writeList(o, "bends", t.bends, [](const BendEvent& e) {
      return "[" + std::to_string(e.tick) + ", " + std::to_string(e.first) + ", " + std::to_string(e.second) + "]";
    });
    for (int c = 0; c < SONG_CONTROLLERS; ++c) writeList(o, ("cc" + std::to_string(c + 1)).c_str(), t.controllers[c], value);
  }
  return o.str();
}

}  // namespace ember::songlib
