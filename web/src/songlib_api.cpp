// The song library in the page: song sources compiled to images and images written back as
// sources, so that a dropped source plays and an edited song saves in both forms. One result at
// a time, read by the caller before the next call.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "songlib/patch_fields.h"
#include "songlib/song_model.h"
#include "songlib/song_source.h"

namespace {

std::vector<uint8_t> gResult;  // image bytes, or the text of a source or message
std::string gTitle;
std::string gAuthor;

void setText(const std::string& text) {
  gResult.assign(text.begin(), text.end());
  gResult.push_back(0);
}

}  // namespace

using namespace ember::songlib;

extern "C" {

// Compiles a source text (zero-terminated, name for messages): 1 with the image as the result,
// 0 with the messages ("name:line:column: message", one a line) as the result.
int songlib_compile(const char* text, const char* name) {
  try {
    SongModel model = compileSongSource(text, name);
    gResult = encodeSong(model);
    gTitle = model.title;
    gAuthor = model.author;
    return 1;
  } catch (const SourceError& e) {
    std::string all;
    for (const std::string& m : e.messages) all += m + "\n";
    setText(all);
  } catch (const std::exception& e) {
    setText(std::string(name) + ": " + e.what() + "\n");
  }
  return 0;
}

// Writes an image back as a source (1, the text as the result) or says why it cannot (0).
int songlib_decompile(const uint8_t* image, uint32_t size) {
  try {
    SongModel model = decodeSong(image, size);
    model.title = gTitle;
    model.author = gAuthor;
    setText(decompileSong(model));
    return 1;
  } catch (const std::exception& e) {
    setText(e.what());
  }
  return 0;
}

// The title and author of the last compiled source (they travel with a source, not an image).
void songlib_set_names(const char* title, const char* author) {
  gTitle = title;
  gAuthor = author;
}
const char* songlib_title() { return gTitle.c_str(); }
const char* songlib_author() { return gAuthor.c_str(); }

const uint8_t* songlib_result() { return gResult.data(); }
uint32_t songlib_result_size() { return static_cast<uint32_t>(gResult.size()); }

const char* songlib_patch_field_name(int byte) {
  const char* name = patchFieldName(byte);
  return name ? name : "";
}
// Every patch field as JSON, for the editor's controls: [{byte, path, group, key, min, max,
// def, centred, names}], then the modulation sources' names.
const char* songlib_fields_json() {
  static std::string json;
  if (!json.empty()) return json.c_str();
  auto quoted = [](const char* s) {
    std::string q = "\"";
    for (const char* c = s; *c; ++c) {
      if (*c == '"' || *c == '\\') q += '\\';
      q += *c;
    }
    return q + "\"";
  };
  json = "{\"patch\":[";
  bool first = true;
  for (const FieldInfo& f : patchFieldTable()) {
    if (!first) json += ",";
    first = false;
    json += "{\"byte\":" + std::to_string(f.byte) + ",\"path\":" + quoted(f.path) + ",\"group\":" + quoted(f.group) +
            ",\"key\":" + quoted(f.key) + ",\"min\":" + std::to_string(f.min) + ",\"max\":" + std::to_string(f.max) +
            ",\"def\":" + std::to_string(f.defaultValue) + ",\"centred\":" + (f.centred ? "true" : "false") +
            ",\"names\":[";
    for (size_t i = 0; i < f.valueNames.size(); ++i)
      json += (i ? "," : "") + quoted(f.valueNames[i] ? f.valueNames[i] : "");
    json += "]}";
  }
  json += "],\"sources\":[";
  const auto sources = routeSourceNames();
  for (size_t i = 0; i < sources.size(); ++i) json += (i ? "," : "") + quoted(sources[i]);
  json += "]}";
  return json.c_str();
}

const char* songlib_route_source_name(int source) {
  const char* name = routeSourceName(source);
  return name ? name : "";
}

}  // extern "C"
