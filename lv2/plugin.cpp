// The LV2 instrument: the whole engine, fed the host's MIDI events each at its own frame, with
// a bank that loads on the worker thread, lives in the host's session, and whose fields are
// parameters. run() neither allocates, nor locks, nor reads a file.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "lv2/bank.h"
#include "lv2/params.h"
#include "lv2/uris.h"
#include "player/player.h"
#include "songlib/file_io.h"
#include "synth/synth.h"

namespace ember::lv2 {
namespace {

constexpr int32_t RATE_MAX = 96468;  // the highest rate whose control frame fits the engine's blocks
constexpr uint32_t WORK_PATH_MAX = 4096;  // bytes of a path handed to the worker

enum WorkKind : uint32_t { WORK_LOAD = 1, WORK_WRITE = 2, WORK_FREE = 3, WORK_LOADED = 4 };

struct WorkMessage {
  uint32_t kind;
  uint32_t size;  // bytes of path that follow (load, write)
  Bank* bank;  // free, loaded
};

struct Uris {
  LV2_URID atomPath, atomInt, atomLong, atomFloat, atomDouble, atomBool, atomChunk, atomUrid;
  LV2_URID midiEvent, patchSet, patchGet, patchProperty, patchValue;
  LV2_URID bank, bankChunk, editProgram, writeSource;
};

struct Plugin {
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Logger logger{};
  Uris uris{};
  std::vector<LV2_URID> paramUrids;  // by index in params()
  LV2_Atom_Forge forge{};

  const LV2_Atom_Sequence* control = nullptr;
  LV2_Atom_Sequence* notify = nullptr;
  float* outL = nullptr;
  float* outR = nullptr;

  std::unique_ptr<SynthState> state;
  int32_t rate = 0;
  // The bank the engine reads. Written by the audio thread (a loaded bank) and by restore;
  // save and the worker's write take it under bankLifetime, which the worker holds to free one.
  std::atomic<Bank*> bank{nullptr};
  std::mutex bankLifetime;
  std::atomic<int32_t> editProgram{0};

  // Parameters whose value the host is to hear about: one flag per parameter, then the edit
  // program and the bank path.
  std::vector<uint8_t> pending;
  alignas(WorkMessage) uint8_t workBuffer[sizeof(WorkMessage) + WORK_PATH_MAX];
  bool holdsRate = false;  // counted among the instances at the process's rate

  ~Plugin();
};

// The engine's rate constants belong to the process, not to an instance: while one instance
// lives, another at a different rate would change its sound, so it is refused.
struct ProcessRate {
  std::mutex lock;
  int32_t rate = 0;
  int instances = 0;
};

ProcessRate& processRate() {
  static ProcessRate shared;
  return shared;
}

// True when p may run at rate: no other instance lives, or they all run at rate. Otherwise
// held is the rate they run at.
bool claimRate(Plugin& p, int32_t rate, int32_t& held) {
  ProcessRate& r = processRate();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.instances > 0 && r.rate != rate) {
    held = r.rate;
    return false;
  }
  r.rate = rate;
  ++r.instances;
  p.holdsRate = true;
  return true;
}

Plugin::~Plugin() {
  if (!holdsRate) return;
  ProcessRate& r = processRate();
  std::lock_guard<std::mutex> hold(r.lock);
  --r.instances;
}

size_t pendingEdit() { return params().size(); }
size_t pendingPath() { return params().size() + 1; }

void markAll(Plugin& p) { std::fill(p.pending.begin(), p.pending.end(), uint8_t{1}); }

void mapUris(Plugin& p) {
  auto m = [&](const char* uri) { return p.map->map(p.map->handle, uri); };
  Uris& u = p.uris;
  u.atomPath = m(LV2_ATOM__Path);
  u.atomInt = m(LV2_ATOM__Int);
  u.atomLong = m(LV2_ATOM__Long);
  u.atomFloat = m(LV2_ATOM__Float);
  u.atomDouble = m(LV2_ATOM__Double);
  u.atomBool = m(LV2_ATOM__Bool);
  u.atomChunk = m(LV2_ATOM__Chunk);
  u.atomUrid = m(LV2_ATOM__URID);
  u.midiEvent = m(LV2_MIDI__MidiEvent);
  u.patchSet = m(LV2_PATCH__Set);
  u.patchGet = m(LV2_PATCH__Get);
  u.patchProperty = m(LV2_PATCH__property);
  u.patchValue = m(LV2_PATCH__value);
  u.bank = m(EMBER_LV2_BANK);
  u.bankChunk = m(EMBER_LV2_BANK_CHUNK);
  u.editProgram = m(EMBER_LV2_EDIT_PROGRAM);
  u.writeSource = m(EMBER_LV2_WRITE_SOURCE);
  for (const Param& param : params()) p.paramUrids.push_back(m(param.uri.c_str()));
}

// The engine afresh on bank b, as a song load does. With keepControls the channels keep their
// programs and controllers where the program exists in b.
void installBank(Plugin& p, Bank& b, bool keepControls) {
  SynthState& st = *p.state;
  ChannelControls saved[CHANNEL_COUNT];
  std::memcpy(saved, st.channelControls, sizeof saved);
  synthInit(st, b.patchMap(), p.rate);
  synthSetGlobals(st, b.globals());
  speechInstall(st.speech, b.index.speechSlots);
  if (keepControls) {
    for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
      if (saved[ch].program < b.patchCount) st.channelControls[ch] = saved[ch];
    }
  }
  if (static_cast<uint32_t>(p.editProgram.load()) >= b.patchCount) p.editProgram.store(0);
}

// Replaces the bank outside the audio thread (restore): the old one is freed here.
void replaceBank(Plugin& p, std::unique_ptr<Bank> next) {
  installBank(p, *next, true);
  std::lock_guard<std::mutex> hold(p.bankLifetime);
  delete p.bank.exchange(next.release());
}

void renderTo(Plugin& p, uint32_t& pos, uint32_t end) {
  if (end <= pos) return;
  synthRender(*p.state, p.outL + pos, static_cast<int>(end - pos), p.outR + pos, 0);
  pos = end;
}

// One channel message, as the engine defines them; system messages (the reset 0xFF too) and
// malformed ones have no effect.
void applyMidi(Plugin& p, const uint8_t* msg, uint32_t size) {
  if (size == 0) return;
  const uint8_t status = msg[0];
  if (status < 0x80 || status >= 0xF0) return;
  const uint32_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
  if (size < 1 + data) return;
  uint8_t stream[4] = {status, msg[1], data == 2 ? msg[2] : STREAM_END, STREAM_END};
  if (stream[1] >= 0x80 || (data == 2 && stream[2] >= 0x80)) return;
  synthProcessEvents(*p.state, stream);
}

bool integerValue(const Plugin& p, const LV2_Atom* value, int64_t& out) {
  const Uris& u = p.uris;
  if (value->type == u.atomInt && value->size >= 4) {
    out = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
  } else if (value->type == u.atomLong && value->size >= 8) {
    out = reinterpret_cast<const LV2_Atom_Long*>(value)->body;
  } else if (value->type == u.atomBool && value->size >= 4) {
    out = reinterpret_cast<const LV2_Atom_Bool*>(value)->body != 0;
  } else if (value->type == u.atomFloat && value->size >= 4) {
    float f = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
    if (!std::isfinite(f)) return false;
    out = std::lrint(std::clamp(f, -1e9f, 1e9f));
  } else if (value->type == u.atomDouble && value->size >= 8) {
    double d = reinterpret_cast<const LV2_Atom_Double*>(value)->body;
    if (!std::isfinite(d)) return false;
    out = std::lrint(std::clamp(d, -1e9, 1e9));
  } else {
    return false;
  }
  return true;
}

void schedulePath(Plugin& p, WorkKind kind, const LV2_Atom* value) {
  if (value->type != p.uris.atomPath) return;
  const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
  uint32_t length = static_cast<uint32_t>(strnlen(path, value->size));
  if (length == 0) return;  // no file: nothing to do
  if (length >= WORK_PATH_MAX) length = 0;  // no such path can be opened: the worker says so
  WorkMessage head{kind, length, nullptr};
  std::memcpy(p.workBuffer, &head, sizeof head);
  std::memcpy(p.workBuffer + sizeof head, path, length);
  p.schedule->schedule_work(p.schedule->handle, static_cast<uint32_t>(sizeof head + length), p.workBuffer);
}

// A field edit: the byte changes in the bank, where the engine reads it from the next frame on.
void setField(Plugin& p, size_t index, int64_t value) {
  const Param& param = params()[index];
  const auto v = static_cast<uint8_t>(std::clamp<int64_t>(value, param.min, param.max));
  Bank* b = p.bank.load(std::memory_order_relaxed);
  if (param.global) {
    if (static_cast<size_t>(param.byte) >= b->globalSize()) return;
    storeByte(b->globalBytes() + param.byte, v);
    if (param.byte < GLOBAL_PARAM_COUNT) synthSetGlobals(*p.state, b->globals());
  } else if (uint8_t* patch = b->patch(static_cast<uint32_t>(p.editProgram.load()))) {
    storeByte(patch + param.byte, v);
  }
  p.pending[index] = 1;
}

void applyMessage(Plugin& p, const LV2_Atom_Object* obj) {
  const Uris& u = p.uris;
  if (obj->body.otype == u.patchGet) {
    markAll(p);
    return;
  }
  if (obj->body.otype != u.patchSet) return;
  const LV2_Atom* property = nullptr;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(obj, u.patchProperty, &property, u.patchValue, &value, 0);
  if (!property || !value || property->type != u.atomUrid) return;
  const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
  int64_t number = 0;
  if (key == u.bank) {
    schedulePath(p, WORK_LOAD, value);
  } else if (key == u.writeSource) {
    schedulePath(p, WORK_WRITE, value);
  } else if (key == u.editProgram) {
    if (!integerValue(p, value, number)) return;
    const int64_t last = static_cast<int64_t>(p.bank.load(std::memory_order_relaxed)->patchCount) - 1;
    p.editProgram.store(static_cast<int32_t>(std::clamp<int64_t>(number, 0, last)));
    markAll(p);
  } else {
    auto at = std::find(p.paramUrids.begin(), p.paramUrids.end(), key);
    if (at != p.paramUrids.end() && integerValue(p, value, number)) {
      setField(p, static_cast<size_t>(at - p.paramUrids.begin()), number);
    }
  }
}

int32_t fieldValue(Plugin& p, const Param& param) {
  Bank* b = p.bank.load(std::memory_order_relaxed);
  if (param.global) return static_cast<size_t>(param.byte) < b->globalSize() ? b->globals()[param.byte] : 0;
  const uint8_t* patch = b->patch(static_cast<uint32_t>(p.editProgram.load()));
  return patch ? patch[param.byte] : 0;
}

// One patch:Set into the notify sequence; false when it does not fit (it is sent next cycle).
bool notifyValue(Plugin& p, LV2_URID key, LV2_URID type, const void* body, uint32_t size) {
  LV2_Atom_Forge& f = p.forge;
  if (f.size - f.offset < 96 + size) return false;
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_frame_time(&f, 0);
  lv2_atom_forge_object(&f, &frame, 0, p.uris.patchSet);
  lv2_atom_forge_key(&f, p.uris.patchProperty);
  lv2_atom_forge_urid(&f, key);
  lv2_atom_forge_key(&f, p.uris.patchValue);
  lv2_atom_forge_atom(&f, size, type);
  lv2_atom_forge_write(&f, body, size);
  lv2_atom_forge_pop(&f, &frame);
  return true;
}

void sendNotifications(Plugin& p) {
  const auto& list = params();
  for (size_t i = 0; i < p.pending.size(); ++i) {
    if (!p.pending[i]) continue;
    bool sent = true;
    if (i < list.size()) {
      int32_t v = fieldValue(p, list[i]);
      sent = notifyValue(p, p.paramUrids[i], p.uris.atomInt, &v, sizeof v);
    } else if (i == pendingEdit()) {
      int32_t v = p.editProgram.load();
      sent = notifyValue(p, p.uris.editProgram, p.uris.atomInt, &v, sizeof v);
    } else if (i == pendingPath()) {
      const std::string& origin = p.bank.load(std::memory_order_relaxed)->origin;
      if (!origin.empty()) {
        sent = notifyValue(p, p.uris.bank, p.uris.atomPath, origin.c_str(), static_cast<uint32_t>(origin.size() + 1));
      }
    }
    if (!sent) return;
    p.pending[i] = 0;
  }
}

// ---- LV2 entry points --------------------------------------------------------------------

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
  auto p = std::unique_ptr<Plugin>(new (std::nothrow) Plugin);
  if (!p) return nullptr;
  LV2_Log_Log* log = nullptr;
  const char* missing = lv2_features_query(features, LV2_LOG__log, &log, false, LV2_URID__map, &p->map, true,
                                           LV2_WORKER__schedule, &p->schedule, true, nullptr);
  lv2_log_logger_init(&p->logger, p->map, log);
  if (missing) {
    lv2_log_error(&p->logger, "ember: the host does not provide %s\n", missing);
    return nullptr;
  }
  if (!(rate >= 1.0 && rate <= RATE_MAX) || rate != std::floor(rate)) {
    lv2_log_error(&p->logger, "ember: sample rate %g Hz is not supported (whole rates from 1 to %d Hz)\n", rate,
                  RATE_MAX);
    return nullptr;
  }
  int32_t held = 0;
  if (!claimRate(*p, static_cast<int32_t>(rate), held)) {
    lv2_log_error(&p->logger,
                  "ember: another instance in this process runs at %d Hz; one process runs every instance at one "
                  "rate, so this one at %g Hz is refused\n",
                  held, rate);
    return nullptr;
  }
  try {
    p->rate = static_cast<int32_t>(rate);
    mapUris(*p);
    lv2_atom_forge_init(&p->forge, p->map);
    p->pending.assign(params().size() + 2, 1);
    p->state = std::make_unique<SynthState>();
    std::unique_ptr<Bank> bank = embeddedBank();
    if (!bank) return nullptr;
    // Renders are reproducible: every sample-and-hold starts from the same seed, as `ember render`'s.
    synthUseFixedSeed(0);
    installBank(*p, *bank, false);
    p->bank.store(bank.release());
  } catch (const std::exception&) {
    return nullptr;
  }
  return p.release();
}

void connectPort(LV2_Handle instance, uint32_t port, void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  switch (port) {
    case PORT_CONTROL:
      p.control = static_cast<const LV2_Atom_Sequence*>(data);
      break;
    case PORT_NOTIFY:
      p.notify = static_cast<LV2_Atom_Sequence*>(data);
      break;
    case PORT_OUT_L:
      p.outL = static_cast<float*>(data);
      break;
    case PORT_OUT_R:
      p.outR = static_cast<float*>(data);
      break;
    default:
      break;
  }
}

// Activation starts from silence: the engine as a song load leaves it.
void activate(LV2_Handle instance) {
  Plugin& p = *static_cast<Plugin*>(instance);
  installBank(p, *p.bank.load(), false);
}

void run(LV2_Handle instance, uint32_t frames) {
  Plugin& p = *static_cast<Plugin*>(instance);
  LV2_Atom_Forge_Frame notifyFrame;
  if (p.notify) {
    lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify), p.notify->atom.size);
    lv2_atom_forge_sequence_head(&p.forge, &notifyFrame, 0);
  }
  uint32_t pos = 0;
  if (p.control) {
    LV2_ATOM_SEQUENCE_FOREACH(p.control, ev) {
      // The block is rendered up to the event, the event reaches the engine, rendering goes on.
      const int64_t at = std::clamp<int64_t>(ev->time.frames, pos, frames);
      renderTo(p, pos, static_cast<uint32_t>(at));
      if (ev->body.type == p.uris.midiEvent) {
        applyMidi(p, static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&ev->body)), ev->body.size);
      } else if (lv2_atom_forge_is_object_type(&p.forge, ev->body.type)) {
        applyMessage(p, reinterpret_cast<const LV2_Atom_Object*>(&ev->body));
      }
    }
  }
  renderTo(p, pos, frames);
  if (p.notify) {
    sendNotifications(p);
    lv2_atom_forge_pop(&p.forge, &notifyFrame);
  }
}

void cleanup(LV2_Handle instance) {
  auto* p = static_cast<Plugin*>(instance);
  delete p->bank.load();
  delete p;
}

LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  if (size < sizeof(WorkMessage)) return LV2_WORKER_ERR_UNKNOWN;
  WorkMessage msg;
  std::memcpy(&msg, data, sizeof msg);
  if (msg.kind == WORK_FREE) {
    std::lock_guard<std::mutex> hold(p.bankLifetime);
    delete msg.bank;
    return LV2_WORKER_SUCCESS;
  }
  if ((msg.kind != WORK_LOAD && msg.kind != WORK_WRITE) || size != sizeof msg + msg.size) return LV2_WORKER_ERR_UNKNOWN;
  const std::string path(static_cast<const char*>(data) + sizeof msg, msg.size);
  if (path.empty()) {
    lv2_log_error(&p.logger, "ember: a path must be shorter than %u bytes\n", WORK_PATH_MAX);
    return LV2_WORKER_SUCCESS;
  }
  if (msg.kind == WORK_LOAD) {
    std::string error;
    std::unique_ptr<Bank> bank = bankFromFile(path, error);
    if (!bank) {
      lv2_log_error(&p.logger, "ember: bank not loaded, the current one stays: %s\n", error.c_str());
      return LV2_WORKER_SUCCESS;
    }
    WorkMessage loaded{WORK_LOADED, 0, bank.get()};
    // Answered: the audio thread owns the bank from here on.
    if (respond(handle, sizeof loaded, &loaded) == LV2_WORKER_SUCCESS) static_cast<void>(bank.release());
    return LV2_WORKER_SUCCESS;
  }
  try {
    std::vector<uint8_t> image;
    {
      std::lock_guard<std::mutex> hold(p.bankLifetime);
      image = p.bank.load()->snapshot();
    }
    songlib::writeFileAtomic(path, bankSource(image));
    lv2_log_note(&p.logger, "ember: bank written to %s\n", path.c_str());
  } catch (const std::exception& e) {
    lv2_log_error(&p.logger, "ember: bank not written: %s\n", e.what());
  }
  return LV2_WORKER_SUCCESS;
}

// In the audio thread, between run() calls: the loaded bank replaces the current one, which
// goes back to the worker to be freed.
LV2_Worker_Status workResponse(LV2_Handle instance, uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  if (size != sizeof(WorkMessage)) return LV2_WORKER_ERR_UNKNOWN;
  WorkMessage msg;
  std::memcpy(&msg, data, sizeof msg);
  if (msg.kind != WORK_LOADED) return LV2_WORKER_ERR_UNKNOWN;
  installBank(p, *msg.bank, true);
  WorkMessage old{WORK_FREE, 0, p.bank.exchange(msg.bank)};
  p.schedule->schedule_work(p.schedule->handle, sizeof old, &old);
  markAll(p);
  return LV2_WORKER_SUCCESS;
}

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const*) {
  Plugin& p = *static_cast<Plugin*>(instance);
  try {
    std::vector<uint8_t> image;
    {
      std::lock_guard<std::mutex> hold(p.bankLifetime);
      image = p.bank.load()->snapshot();
    }
    const std::vector<uint8_t> chunk = bankChunk(image);
    const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    LV2_State_Status s = store(handle, p.uris.bankChunk, chunk.data(), chunk.size(), p.uris.atomChunk, flags);
    if (s != LV2_STATE_SUCCESS) return s;
    const int32_t edit = p.editProgram.load();
    return store(handle, p.uris.editProgram, &edit, sizeof edit, p.uris.atomInt, flags);
  } catch (const std::exception&) {
    return LV2_STATE_ERR_UNKNOWN;
  }
}

LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const*) {
  Plugin& p = *static_cast<Plugin*>(instance);
  size_t size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  try {
    if (const void* chunk = retrieve(handle, p.uris.bankChunk, &size, &type, &flags)) {
      std::string error;
      std::unique_ptr<Bank> bank = type == p.uris.atomChunk
                                       ? bankFromChunk(static_cast<const uint8_t*>(chunk), size, error)
                                       : nullptr;
      if (type != p.uris.atomChunk) error = "the saved bank is not a chunk";
      if (!bank) {
        lv2_log_error(&p.logger, "ember: %s; the current bank stays\n", error.c_str());
      } else {
        replaceBank(p, std::move(bank));
      }
    }
  } catch (const std::exception&) {
    return LV2_STATE_ERR_UNKNOWN;
  }
  if (const void* edit = retrieve(handle, p.uris.editProgram, &size, &type, &flags)) {
    if (type == p.uris.atomInt && size == sizeof(int32_t)) {
      int32_t v;
      std::memcpy(&v, edit, sizeof v);
      const int64_t last = static_cast<int64_t>(p.bank.load()->patchCount) - 1;
      p.editProgram.store(static_cast<int32_t>(std::clamp<int64_t>(v, 0, last)));
    }
  }
  markAll(p);
  return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
  static const LV2_State_Interface state = {save, restore};
  static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  return nullptr;
}

const LV2_Descriptor descriptor = {EMBER_LV2_URI, instantiate, connectPort, activate,
                                   run,           nullptr,     cleanup,     extensionData};

}  // namespace
}  // namespace ember::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index == 0 ? &ember::lv2::descriptor : nullptr;
}
