// Any song model written back as a source that compiles to the same image.
#include "songlib/song_source.h"
#include "songlib/song_source_read.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

namespace ember::songlib {

namespace {

using Names = std::span<const char* const>;
// Writes a song model out as TOML text, section by section, preferring names and separate fields
// where the model's values allow it. Each block is tested first: globals, patches and speech are
// written in readable form only if every value in them can be expressed that way, and otherwise
// the whole block goes out as a list of bytes. Patches and channels also get a comment that sums
// them up for a human reader. These summaries are worked out from the model and carry no data of
// their own.
const Names SOURCES = routeSourceNames();

// A TOML basic string, or nothing when the text holds bytes a TOML string cannot carry.
std::optional<std::string> quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // One such byte makes the whole text unquotable, and the caller must then choose another form.
    // The loop variable is unsigned so that bytes from 0x80 up do not compare as negative.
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

// The reverse of Ctx::byteValue, where a name stands for its index. A field without names, or a
// value past the end of the list, is written as a number.
std::string valueText(uint8_t v, Names names) {
  if (v < names.size()) return std::string("\"") + names[v] + "\"";
  return std::to_string(v);
}

// Values are taken by position in the table, so the fields must be listed in byte order without
// gaps.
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
    // Fields of a group must stand next to each other in the table. A group split in two would be
    // written as the same key twice, which TOML does not allow.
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
    // The cast makes the stream print a number; a uint8_t would come out as a character. TOML
    // accepts the comma after the last element.
    o << int(b[i]) << ",";
  }
  o << (b.empty() ? "]\n" : "\n]\n");
}

// An empty list writes no key at all. The row function turns one event into its text, and eight of
// them go on a line.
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

// Named fields can carry only the values each field has a meaning for; a block with others goes
// as bytes, so that the source still gives back the image.
bool fieldsFit(std::span<const FieldInfo> fields, const uint8_t* bytes) {
  for (const FieldInfo& f : fields) {
    if (bytes[f.byte] < f.min || bytes[f.byte] > f.max) return false;
  }
  return true;
}

// One value out of range in any patch, or one route amount above the limit, makes the answer false
// for the whole map, as patches and raw bytes are not mixed.
bool patchesFit(const SongModel& m) {
  for (const Patch& p : m.patches) {
    if (!fieldsFit(patchFieldTable(), p.bytes.data())) return false;
    for (const PatchRoute& r : p.routes) {
      if (r.amount > ROUTE_AMOUNT_MAX) return false;
    }
  }
  return true;
}

// Sharps only, in the spelling noteNumber reads: 61 gives 61 % 12 = 1, "c#", and 61 / 12 - 1 = 4,
// so "c#4".
std::string noteName(int n) {
  static const char* names[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};
  return names[n % 12] + std::to_string(n / 12 - 1);
}

// Programs a channel selects (seven bits of each event are read).
std::set<int> programsOf(const Track& t) {
  std::set<int> out;
  // The mask makes a value of 130 count as program 2. The set removes repeats and keeps the
  // programs in ascending order.
  for (const ValueEvent& e : t.programs) out.insert(e.value & 0x7F);
  if (t.programs.empty() || t.programs.front().tick > 0) out.insert(0);  // until the first change
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

// What stands out in a patch: its oscillators, filters, shapers and effects, and who plays it.
std::string patchComment(const SongModel& m, size_t program) {
  const auto& b = m.patches[program].bytes;
  // The result is used without a null check, so every path named in this function must exist in
  // the patch field table.
  auto field = [&](const char* path) { return findPatchField(path); };
  auto named = [&](const char* path) {
    const FieldInfo* f = field(path);
    const char* n = f->nameOf(b[static_cast<size_t>(f->byte)]);
    return n ? std::string(n) : std::to_string(b[static_cast<size_t>(f->byte)]);
  };
  auto on = [&](const char* path) { return b[static_cast<size_t>(field(path)->byte)] != 0; };
  std::vector<std::string> parts;
  std::vector<std::string> osc;
  for (const char* o : {"osc1.mode", "osc2.mode", "osc3.mode"}) {
    if (on(o)) osc.push_back(named(o));
  }
  parts.push_back(osc.empty() ? "no oscillator" : [&] {
    std::string s;
    for (const auto& x : osc) s += (s.empty() ? "" : " + ") + x;
    return s;
  }());
  std::vector<std::string> vcf;
  for (const char* v : {"vcf1.mode", "vcf2.mode"}) {
    if (on(v)) vcf.push_back(named(v));
  }
  if (!vcf.empty()) {
    // The routing is mentioned only when both filters are on, since it says how the two are
    // combined.
    std::string s = vcf.size() == 2 ? vcf[0] + " and " + vcf[1] + " (" + named("filter_routing") + ")" : vcf[0];
    parts.push_back(s + " filter");
  }
  if (on("dist.mode")) parts.push_back(named("dist.mode") + " distortion");
  if (on("chan_dist.mode")) parts.push_back(named("chan_dist.mode") + " on the channel strip");
  // Unlike the modes, this field is compared with 64 and not with 0, so a mix of 0 is listed as
  // chorus.
  if (b[static_cast<size_t>(field("chorus.mix")->byte)] != 64) parts.push_back("chorus");
  if (on("comp.mode")) parts.push_back(named("comp.mode") + " compressor");
  if (on("boost")) parts.push_back("bass boost");
  std::vector<std::string> users;
  for (int ch = 0; ch < SONG_CHANNELS; ++ch) {
    const Track& t = m.channels[static_cast<size_t>(ch)];
    // The empty test comes first because programsOf gives program 0 for a track without program
    // changes, and unused channels would all be listed as users of it.
    if (!t.empty() && programsOf(t).count(static_cast<int>(program))) users.push_back(std::to_string(ch));
  }
  parts.push_back(users.empty() ? "no channel selects it"
                                : (users.size() == 1 ? "channel " : "channels ") + joined(users));
  return joined(parts);
}

// A channel's programs, note count and range.
std::string channelComment(const Track& t) {
  std::vector<std::string> progs;
  for (int p : programsOf(t)) progs.push_back(std::to_string(p));
  // The bounds start crossed so that the first note sets both. They mean nothing while ons is 0,
  // hence the test before the range is printed.
  int lo = 127, hi = 0;
  size_t ons = 0;
  for (const NoteEvent& e : t.notes) {
    // Velocity 0 is a note-off, and counting it would double the number of notes.
    if (!e.velocity) continue;
    ++ons;
    lo = std::min<int>(lo, e.note);
    hi = std::max<int>(hi, e.note);
  }
  std::string s = (progs.size() == 1 ? "program " : "programs ") + joined(progs) + "; " + std::to_string(ons) +
                  " notes";
  if (ons) s += ", " + noteName(lo) + " to " + noteName(hi);
  return s;
}

}  // namespace

std::string decompileSong(const SongModel& m) {
  std::ostringstream o;
  o << "# An ember song image written out as source; `ember compile` turns it back into the same bytes.\n\n";
  o << "[song]\n";
  if (auto q = quoted(m.title); q && !m.title.empty()) o << "title = " << *q << "\n";
  if (auto q = quoted(m.author); q && !m.author.empty()) o << "author = " << *q << "\n";
  o << "division = " << m.division << "\nlength = " << m.songLength << "\n";
  for (const TempoEntry& t : m.tempo) {
    o << "\n[[tempo]]\nat = " << t.tick << "\nus_per_quarter = " << t.usPerQuarter << "\n";
    if (source::tempoSignatureIsMusical(t)) {
      o << "numerator = " << int(t.numerator) << "\ndenominator = " << int(t.denominator)
        << "\nthird = " << int(t.third) << "\n";
    } else {
      o << "signature_bytes = [" << int(t.numerator) << ", " << int(t.denominator) << ", " << int(t.third) << "]\n";
    }
  }
  o << "\n[globals]\n";
  // The size is compared first, so fieldsFit never reads past the end of a shorter block.
  if (m.globals.size() == globalFieldTable().size() && fieldsFit(globalFieldTable(), m.globals.data())) {
    writeFields(o, globalFieldTable(), m.globals.data());
  } else {
    writeBytes(o, m.globals);
  }
  if (m.patchMapRaw || !patchesFit(m)) {
    o << "\n[patch_map]\n";
    writeBytes(o, encodePatchMap(m));
  } else {
    // The tables are written in program order, and a patch's number appears only in the comment.
    for (size_t i = 0; i < m.patches.size(); ++i) {
      const Patch& p = m.patches[i];
      o << "\n[[patch]] # program " << i << ": " << patchComment(m, i) << "\n";
      writeFields(o, patchFieldTable(), p.bytes.data());
      o << "routes = [\n";
      for (const PatchRoute& r : p.routes) {
        o << "  { from = " << valueText(r.source, SOURCES) << ", amount = " << int(r.amount) << ", to = ";
        // A destination past the named ones keeps its number, so an unusual route does not force
        // the map into bytes.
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
  // Starts false for a raw block or one without texts. After that a single text that cannot be
  // quoted sends all of them to the byte form.
  bool speechAsTexts = !m.speechRaw && !m.speechTexts.empty();
  for (const std::string& t : m.speechTexts) speechAsTexts = speechAsTexts && quoted(t).has_value();
  if (speechAsTexts) {
    o << "\n[speech]\ntexts = [";
    // Dereferencing is valid here because the loop above has already quoted each text with
    // success.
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
    // Empty channels are skipped, so the number is written out and not implied by the order of the
    // tables.
    if (t.empty()) continue;
    o << "\n[[channel]] # " << channelComment(t) << "\nnumber = " << ch << "\n";
    writeList(o, "notes", t.notes, [](const NoteEvent& e) {
      return "[" + std::to_string(e.tick) + ", " + std::to_string(e.note) + ", " + std::to_string(e.velocity) + "]";
    });
    auto value = [](const ValueEvent& e) {
      return "[" + std::to_string(e.tick) + ", " + std::to_string(e.value) + "]";
    };
    writeList(o, "programs", t.programs, value);
    writeList(o, "bends", t.bends, [](const BendEvent& e) {
      return "[" + std::to_string(e.tick) + ", " + std::to_string(e.first) + ", " + std::to_string(e.second) + "]";
    });
    // Controllers are indexed from 0 but named from 1, so index 0 is written as cc1.
    for (int c = 0; c < SONG_CONTROLLERS; ++c)
      writeList(o, ("cc" + std::to_string(c + 1)).c_str(), t.controllers[c], value);
  }
  return o.str();
}

}  // namespace ember::songlib
