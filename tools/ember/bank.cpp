// ember bank: the plugin's bank from a saved plugin state (the state.ttl a host writes for
// ember.lv2), written as a song source for `ember import-midi --patches`.
#include <serd/serd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "lv2/bank.h"
#include "lv2/uris.h"
#include "songlib/file_io.h"
#include "verb.h"

namespace ember::tool {
namespace {

namespace fs = std::filesystem;

// Reads a Turtle file through serd's callbacks, picks out the literal whose predicate is
// EMBER_LV2_BANK_CHUNK and writes the bank decoded from it as source text. stateFile settles which
// file is read; then run hands one Reading to the callbacks as their handle and passes the bytes
// they leave there to bankFromChunk and bankSource. onBase and onPrefix must feed the same env
// that onStatement expands predicates with, so run frees it only after the reader. The output is
// written last, after the checks in run that throw.
struct Options {
  std::string state, out;
};

// The Turtle reader's findings: the last bank chunk in the file, and the first syntax error.
struct Reading {
  SerdEnv* env;
  std::optional<std::vector<uint8_t>> chunk;
  std::string error;
};

std::string text(const SerdNode& node) { return std::string(reinterpret_cast<const char*>(node.buf), node.n_bytes); }

// A URI or CURIE node as a full URI.
std::string expanded(const SerdEnv* env, const SerdNode* node) {
  if (node->type == SERD_URI) return text(*node);
  if (node->type != SERD_CURIE) return "";
  // The expanded node owns its buffer and is freed here once copied. With an undeclared prefix buf
  // is null, and the empty result matches no predicate.
  SerdNode full = serd_env_expand_node(env, node);
  std::string out = full.buf ? text(full) : "";
  serd_node_free(&full);
  return out;
}

SerdStatus onBase(void* handle, const SerdNode* uri) {
  return serd_env_set_base_uri(static_cast<Reading*>(handle)->env, uri);
}

SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
  return serd_env_set_prefix(static_cast<Reading*>(handle)->env, name, uri);
}

SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*, const SerdNode* predicate,
                       const SerdNode* object, const SerdNode*, const SerdNode*) {
  auto* r = static_cast<Reading*>(handle);
  // The cheap type test comes first, so predicates are expanded only for literals. Statements that
  // don't match return success to keep the reader going.
  if (object->type != SERD_LITERAL || expanded(r->env, predicate) != EMBER_LV2_BANK_CHUNK) return SERD_SUCCESS;
  size_t size = 0;
  void* bytes = serd_base64_decode(object->buf, object->n_bytes, &size);
  if (!bytes) return SERD_SUCCESS;
  const auto* begin = static_cast<const uint8_t*>(bytes);
  // Copies the bytes, since the decoded buffer is freed next; emplace drops a chunk from an
  // earlier statement.
  r->chunk.emplace(begin, begin + size);
  serd_free(bytes);
  return SERD_SUCCESS;
}

SerdStatus onError(void* handle, const SerdError* e) {
  auto* r = static_cast<Reading*>(handle);
  if (r->error.empty()) {
    char message[512];
    // A message longer than 511 characters is cut to fit.
    std::vsnprintf(message, sizeof message, e->fmt, *e->args);
    r->error = std::to_string(e->line) + ":" + std::to_string(e->col) + ": " + message;
    while (!r->error.empty() && r->error.back() == '\n') r->error.pop_back();
  }
  return SERD_SUCCESS;
}

// The state file: path itself, or the newest state.ttl below a directory (a session folder).
std::string stateFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (!fs::exists(path, ec)) throw ToolError(path + ": no such file or directory");
    return path;
  }
  std::optional<fs::path> newest;
  fs::file_time_type newestTime{};
  size_t found = 0;
  // The calls in the body share ec, but increment sets it anew before the condition tests it, so
  // one unreadable entry doesn't end the walk; a failed step does, and what was found until then
  // still counts.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "state.ttl" || !it->is_regular_file(ec)) continue;
    ++found;
    const auto t = it->last_write_time(ec);
    // The first match is taken whatever its time; with equal times the earlier one found stays.
    if (!newest || t > newestTime) {
      newest = it->path();
      newestTime = t;
    }
  }
  if (!newest) throw ToolError(path + ": no state.ttl in this folder");
  if (found > 1)
    std::fprintf(stderr, "ember: %zu saved states in %s; reading the newest, %s\n", found, path.c_str(),
                 newest->c_str());
  return newest->string();
}

void run(const Options& o) {
  const std::string file = stateFile(o.state);
  // Compares with the resolved file, not o.state, which may be only the folder around it.
  refuseOutputOverInput(o.out, file);
  Reading reading{serd_env_new(nullptr), std::nullopt, ""};
  SerdReader* reader = serd_reader_new(SERD_TURTLE, &reading, nullptr, onBase, onPrefix, onStatement, nullptr);
  serd_reader_set_error_sink(reader, onError, &reading);
  const SerdStatus status = serd_reader_read_file(reader, reinterpret_cast<const uint8_t*>(file.c_str()));
  serd_reader_free(reader);
  serd_env_free(reading.env);
  // Tested before the chunk, so a bank read ahead of a syntax error is not used.
  if (status != SERD_SUCCESS) {
    throw ToolError(file + ": not a readable state" + (reading.error.empty() ? "" : ": " + reading.error));
  }
  if (!reading.chunk) throw ToolError(file + ": holds no ember bank (is it the state of ember.lv2?)");
  std::string error;
  std::unique_ptr<lv2::Bank> bank = lv2::bankFromChunk(reading.chunk->data(), reading.chunk->size(), error);
  if (!bank) throw ToolError(file + ": " + error);
  songlib::writeFileAtomic(o.out, lv2::bankSource(bank->image));
}

void setup(CLI::App& app) {
  auto* cmd = app.add_subcommand("bank", "Write the bank of a saved ember.lv2 state as a song source");
  // Shared with the callback, because parsing fills the options and runs it after setup has
  // returned.
  auto o = std::make_shared<Options>();
  cmd->add_option("STATE", o->state, "a state.ttl, or a folder holding one (a session, a jalv save)")->required();
  addOutputOption(cmd, o->out, "song source to write");
  cmd->footer(
      "The source holds the globals, patches and speech texts of the plugin's bank; with a MIDI file exported "
      "from the host, `ember import-midi FILE.mid --patches SOURCE -o SONG.bin` makes the song.");
  cmd->callback([o] { run(*o); });
}

const VerbRegistration reg("bank", setup);

}  // namespace
}  // namespace ember::tool
