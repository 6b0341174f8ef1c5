// The song source reader's shared parts: names, field tables, positions and note names.
#include "songlib/song_source_read.h"

#include <algorithm>
#include <cstdio>

namespace ember::songlib::source {

// Holds the lookups and parsers that the section readers share: names to indexes, keyed tables to
// bytes, and musical positions and note names to numbers. Bad input gives -1 or an empty optional,
// or is reported through Ctx and passed over, so one run can list several mistakes. Field tables
// drive readFields, which finds a key's byte by its dotted path, while checkKeys covers tables
// with a fixed set of keys. A name's index in its list is the value stored for it.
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

namespace {

// A field's value: a name of it, or a number in the field's range.
std::optional<uint8_t> fieldValue(Ctx& ctx, const toml::node& n, const FieldInfo& f) {
  return ctx.byteValue(n, f.valueNames, f.path, f.min, f.max);
}

}  // namespace

// A byte is written only when its field is present and valid, so out must already hold the
// defaults. It is indexed by position in fields and needs room for all of them.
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
      // Requiring the dot right after the key makes "osc1" a group of "osc1.mode", but not "osc".
      if (p.size() > k.size() && p.compare(0, k.size(), k) == 0 && p[k.size()] == '.') isGroup = true;
    }
    if (byte >= 0) {
      if (auto v = fieldValue(ctx, node, fields[static_cast<size_t>(byte)])) out[byte] = *v;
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
      if (auto v = fieldValue(ctx, subNode, *it)) out[it - fields.begin()] = *v;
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

// With the default timing "2:3:10" gives 1 * 2048 + 2 * 512 + 10 = 3082. A plain integer is taken
// as ticks, unchanged.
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
  // Two conversions leave tick at 0, three set it, and a fourth means there is text after the
  // tick.
  const int got = std::sscanf(s.c_str(), "%llu:%llu:%llu%c", &bar, &beat, &tick, &extra);
  if (got < 2 || got > 3 || bar < 1 || beat < 1 || bar > 100000 || beat > 1000 || tick > 1000000) {
    ctx.error(n, what + " \"" + s + "\" is not \"bar:beat[:tick]\" (bar and beat from 1)");
    return std::nullopt;
  }
  if (beat > tm.beats) {
    ctx.error(n, what + " \"" + s + "\": beat " + std::to_string(beat) + " is past the " + std::to_string(tm.beats) +
                     " beats of a bar");
    return std::nullopt;
  }
  // Ticks count from 0, unlike bars and beats, so with 512 ticks a beat the last valid one is 511.
  if (tick >= tm.beatTicks) {
    ctx.error(n, what + " \"" + s + "\": tick " + std::to_string(tick) + " is past the " +
                     std::to_string(tm.beatTicks) + " ticks of a beat");
    return std::nullopt;
  }
  return (bar - 1) * tm.barTicks + (beat - 1) * tm.beatTicks + tick;
}

std::optional<int> noteNumber(const std::string& s) {
  static const int pitch[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  if (s.size() < 2 || s[0] < 'a' || s[0] > 'g') return std::nullopt;
  int n = pitch[s[0] - 'a'];
  size_t i = 1;
  // The first letter is already taken as the note, so a 'b' here is a flat: "bb3" is b flat.
  if (s[i] == '#') {
    ++n;
    ++i;
  } else if (s[i] == 'b' && i + 1 < s.size()) {
    --n;
    ++i;
  }
  const std::string oct = s.substr(i);
  if (oct != "-1" && (oct.size() != 1 || oct[0] < '0' || oct[0] > '9')) return std::nullopt;
  // The check above leaves "-1" or one digit, so std::stoi cannot fail. "c#4" gives 1 + 12 * 5 =
  // 61; "g#9" gives 128 and is refused below.
  n += 12 * (std::stoi(oct) + 1);
  if (n < 0 || n > 127) return std::nullopt;
  return n;
}

}  // namespace ember::songlib::source
