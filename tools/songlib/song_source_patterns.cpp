// Patterns: a grid of notes, chords, holds and controller steps, played over bars.
#include "songlib/song_source_read.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace ember::songlib::source {

namespace {

// Turns the pattern tables of a song source into steps and plays those steps out as timed note and
// controller events. Pattern texts are split at white space, with a lone "|" dropped as a mere bar
// line, so each remaining token is one step and its index gives its place in time. Only patterns
// that read without a bad step are kept by name. Playing repeats a pattern over a 1-based,
// inclusive bar range, the form in which barRange gives it, and appends to the lists in Generated.
// Mistakes are collected in the shared Ctx, so reading continues past them.
std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string t;
  while (in >> t) {
    if (t != "|") out.push_back(t);
  }
  return out;
}

// The space put before each element keeps tokens of neighbouring strings apart: ["c4 .", "- e4"]
// becomes " c4 . - e4", four steps. An element that is not a string is reported and skipped.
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

}  // namespace

// An out-of-range bars, grid, velocity or gate is reported and replaced by its default. A wrong
// step count or a bad token clears ok instead, which drops the whole pattern, but only after the
// remaining steps have been checked too.
std::optional<Pattern> readPattern(Ctx& ctx, const std::string& name, const toml::table& t) {
  const std::string what = "pattern \"" + name + "\"";
  checkKeys(ctx, t,
            {"bars", "grid", "velocity", "gate", "trigger", "notes", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7"},
            what);
  Pattern p;
  int velocity = 100;
  if (auto n = t.get("bars")) p.bars = static_cast<int>(ctx.integer(*n, 1, 1024, what + " bars").value_or(1));
  if (auto n = t.get("grid")) p.grid = static_cast<int>(ctx.integer(*n, 1, 1024, what + " grid").value_or(16));
  if (auto n = t.get("velocity"))
    velocity = static_cast<int>(ctx.integer(*n, 1, 127, what + " velocity").value_or(100));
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
      ctx.error(*n, what + " notes: " + std::to_string(toks.size()) + " steps, the pattern has " +
                        std::to_string(count) + " (bars x grid)");
      ok = false;
    }
    p.hasNotes = true;
    for (size_t i = 0; i < toks.size(); ++i) {
      const std::string& tok = toks[i];
      Step st;
      if (tok == ".") {
      } else if (tok == "-") {
        st.hold = true;
        // A hold lengthens an earlier step of the same pass, and the first step has none before
        // it.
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
          // The limit of three digits keeps std::stoi from overflowing. Anything else becomes -1,
          // so "c4:", "c4:x" and "c4:200" all end in the one range error below.
          const bool digits = !v.empty() && v.size() <= 3 && std::all_of(v.begin(), v.end(), ::isdigit);
          st.velocity = digits ? std::stoi(v) : -1;
          if (st.velocity < 1 || st.velocity > 127) {
            ctx.error(*n, what + " notes: step " + std::to_string(i + 1) + " \"" + tok + "\": velocity is not 1..127");
            ok = false;
          }
        }
        size_t at = 0;
        // The test is <= so that an empty last part is still looked at: "c4+" has size 3, at
        // becomes 3 after the plus, and the empty name is reported as no note.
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
      ctx.error(*n, what + " cc" + std::to_string(c + 1) + ": " + std::to_string(toks.size()) +
                        " steps, the pattern has " + std::to_string(count));
      ok = false;
    }
    for (size_t i = 0; i < toks.size(); ++i) {
      int v = -1;
      if (toks[i] != ".") {
        const bool digits = toks[i].size() <= 3 && std::all_of(toks[i].begin(), toks[i].end(), ::isdigit);
        // 999 stands for text that is not a number and fails the same test as a value above 127.
        v = digits ? std::stoi(toks[i]) : 999;
        if (v > 127) {
          ctx.error(*n, what + " cc" + std::to_string(c + 1) + ": step " + std::to_string(i + 1) + " \"" + toks[i] +
                            "\" is not 0..127 or '.'");
          ok = false;
          v = -1;
        }
      }
      // Steps without a value are stored as -1 too, since the index in the list is the step
      // number.
      p.cc[c].push_back(v);
    }
  }
  if (!ok) return std::nullopt;
  return p;
}

void playPattern(const Pattern& p, const Timing& tm, uint64_t first, uint64_t last, int transpose, Generated& g,
                 Ctx& ctx, const toml::node& at) {
  const uint64_t start = (first - 1) * tm.barTicks;
  const uint64_t end = last * tm.barTicks;
  const uint64_t span = static_cast<uint64_t>(p.bars) * tm.barTicks;
  const size_t count = static_cast<size_t>(p.bars) * p.grid;
  // Multiplying before dividing keeps rounding from adding up: 12 steps over 2048 ticks start at
  // 0, 170, 341, 512. Step count gives the end of the pass.
  auto stepTick = [&](uint64_t base, size_t s) { return base + s * span / count; };
  bool rangeWarned = false;
  // The pass length must be above zero for this loop to advance, so barTicks may not be 0. Bars 2
  // to 3 of 2048 ticks run from 2048 up to, but not including, 6144.
  for (uint64_t base = start; base < end; base += span) {
    for (size_t s = 0; s < p.steps.size(); ++s) {
      const Step& st = p.steps[s];
      if (st.notes.empty()) continue;
      const uint64_t on = stepTick(base, s);
      if (on >= end) break;
      // Counts the holds that follow, stopping at the end of the pass, so a note never rings into
      // the next repetition.
      size_t len = 1;
      while (s + len < p.steps.size() && p.steps[s + len].hold) ++len;
      uint64_t off = on + (stepTick(base, s + len) - on) * p.gate / 100;
      // A small gate can round the length down to 0, so the note gets at least one tick. As on is
      // below end, the cut at end cannot undo that.
      off = std::min(std::max(off, on + 1), end);
      for (int k : st.notes) {
        const int note = k + transpose;
        if (note < 0 || note > 127) {
          // Reported once a call, as a repeated pattern would give the same error in every pass;
          // each note out of range is still left out.
          if (!rangeWarned) ctx.error(at, "transposed note " + std::to_string(note) + " is outside 0..127");
          rangeWarned = true;
          continue;
        }
        g.notes.push_back({on, static_cast<uint8_t>(note), static_cast<uint8_t>(st.velocity)});
        // Velocity 0 marks the note-off. Events are appended step by step, not in tick order: the
        // note-off of a chord's first note precedes the note-on of its second.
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
    // The extra %c catches trailing text: "3-6" converts two items, "3-6x" three, and a lone "3"
    // one, so just the first passes.
    if (std::sscanf(s.c_str(), "%llu-%llu%c", &a, &b, &extra) == 2 && a >= 1 && b >= a && b <= 100000) {
      return std::pair<uint64_t, uint64_t>(a, b);
    }
  }
  ctx.error(n, "bars must be a bar number or \"first-last\" (from 1)");
  return std::nullopt;
}

void readPatterns(Ctx& ctx, const toml::node& node, std::map<std::string, Pattern>& patterns) {
  const toml::table* t = ctx.table(node, "[patterns]");
  if (!t) return;
  for (auto&& [key, n] : *t) {
    const std::string name(key.str());
    if (const toml::table* pt = ctx.table(n, "pattern \"" + name + "\"")) {
      if (auto p = readPattern(ctx, name, *pt)) patterns.emplace(name, std::move(*p));
    }
  }
}

}  // namespace ember::songlib::source
