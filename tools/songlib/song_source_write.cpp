// Any song model written back as a source that compiles to the same image.
#include "songlib/song_source.h"

#include <cstdio>
#include <optional>
#include <sstream>

namespace ember::songlib {

namespace {

using Names = std::span<const char* const>;
const Names SOURCES = routeSourceNames();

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
