// The tests' LV2 host on lilv.
#include "lilv_host.h"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ember::lv2test {

// One world serves the whole process. It is built on the first call and not freed, so plugin
// pointers taken from it stay valid for every host.
LilvWorld* world() {
  static LilvWorld* w = [] {
    // The build's bundle first, then the system's specifications.
    std::string path = std::string(EMBER_BUILD_DIR) + "/lv2:/usr/lib/lv2";
    // Must come before the world loads its bundles, because lilv takes its search path from this
    // variable. The 1 overrides a value already in the environment, which keeps installed bundles
    // elsewhere out of the tests.
    setenv("LV2_PATH", path.c_str(), 1);
    LilvWorld* created = lilv_world_new();
    lilv_world_load_all(created);
    return created;
  }();
  return w;
}

// The result is looked up once and belongs to the world, so it is not freed. If the bundle isn't
// found, null is kept for the rest of the process, and PluginHost's constructor stops early.
const LilvPlugin* plugin() {
  static const LilvPlugin* p = [] {
    LilvNode* uri = lilv_new_uri(world(), kPluginUri);
    const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), uri);
    lilv_node_free(uri);
    return found;
  }();
  return p;
}

// Both C structs carry this object's address as their handle, so a UridMap must stay where it was
// constructed while a plugin uses it.
UridMap::UridMap() {
  map_.handle = this;
  map_.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); };
  unmap_.handle = this;
  unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) -> const char* {
    auto* self = static_cast<UridMap*>(h);
    std::lock_guard<std::mutex> hold(self->lock_);
    // A deque keeps its strings in place as it grows.
    return id >= 1 && id <= self->uris_.size() ? self->uris_[id - 1].c_str() : nullptr;
  };
}

// Ids count from 1, since LV2 reserves 0, so id n lives at uris_[n - 1]. For a known URI emplace
// changes nothing and the first id is returned: mapping A, B, A gives 1, 2, 1.
LV2_URID UridMap::map(const std::string& uri) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [it, inserted] = ids_.emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
  if (inserted) uris_.push_back(uri);
  return it->second;
}

std::string UridMap::unmap(LV2_URID id) const {
  std::lock_guard<std::mutex> hold(lock_);
  return id >= 1 && id <= uris_.size() ? uris_[id - 1] : "";
}

PluginHost::PluginHost(double rate, uint32_t maxBlock, size_t notifyBytes, bool workerThread)
    : maxBlock_(maxBlock), threaded_(workerThread) {
  // The feature structs point into this object, and the plugin may use them as long as it lives,
  // so the host must not move.
  schedule_ = {this, scheduleWork};
  logFeatureData_ = {this, logPrintf, logVprintf};
  mapFeature_ = {LV2_URID__map, urids_.mapFeature()};
  unmapFeature_ = {LV2_URID__unmap, urids_.unmapFeature()};
  scheduleFeature_ = {LV2_WORKER__schedule, &schedule_};
  logFeature_ = {LV2_LOG__log, &logFeatureData_};
  // LV2 finds the end of the feature list by its null entry.
  features_ = {&mapFeature_, &unmapFeature_, &scheduleFeature_, &logFeature_, nullptr};
  control_.assign(8192, 0);
  // Rounds the byte count up to whole 8-byte elements: 4097 bytes take 513 elements. Atoms need
  // this 64-bit alignment.
  notify_.assign((notifyBytes + 7) / 8, 0);
  left_.assign(maxBlock, 0.0f);
  right_.assign(maxBlock, 0.0f);
  lv2_atom_forge_init(&forge_, urids_.mapFeature());
  if (!plugin()) return;
  instance_ = lilv_plugin_instantiate(plugin(), rate, features_.data());
  if (!instance_) return;
  worker_ = static_cast<const LV2_Worker_Interface*>(
      lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
  // The plugin keeps these addresses, so the four buffers must not be resized from here on.
  lilv_instance_connect_port(instance_, 0, control_.data());
  lilv_instance_connect_port(instance_, 1, notify_.data());
  lilv_instance_connect_port(instance_, 2, left_.data());
  lilv_instance_connect_port(instance_, 3, right_.data());
  lilv_instance_activate(instance_);
  // Opens the first sequence, so events can be added before the first run().
  beginControl();
  // Started last, because the loop uses the instance and worker_ without checking them.
  if (threaded_) thread_ = std::thread([this] { workerLoop(); });
}

PluginHost::~PluginHost() {
  if (!instance_) return;
  if (threaded_) {
    // The order matters from here: queued work is finished and answered first, then the thread
    // ends, then the plugin is deactivated, and only then freed. Freeing earlier would leave the
    // thread calling into a dead instance.
    waitForWorker();
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      // Set under the lock, so the thread can't miss the change between testing its condition and
      // going to sleep.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  lilv_instance_deactivate(instance_);
  // Settles what is still queued while the instance exists: without a thread both requests and
  // responses, with one only the responses.
  runWorker();
  lilv_instance_free(instance_);
}

// Restarts the plugin without touching the host's side: events already added remain in the open
// sequence for the next run().
void PluginHost::activate() {
  lilv_instance_deactivate(instance_);
  lilv_instance_activate(instance_);
}

// Starts writing at the front of the buffer again, which discards the last cycle's events. The
// sequence stays open until run() closes it, so events may be added at any time between two
// cycles.
void PluginHost::beginControl() {
  lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(control_.data()), control_.size() * 8);
  lv2_atom_forge_sequence_head(&forge_, &sequenceFrame_, 0);
}

// Events are stored in call order and not sorted, so callers must add them by rising frame, as LV2
// sequences require. A three-byte note takes 24 bytes: 8 for the time, 8 for the atom header and 3
// padded to 8.
void PluginHost::midi(uint32_t frame, const std::vector<uint8_t>& bytes) {
  lv2_atom_forge_frame_time(&forge_, frame);
  lv2_atom_forge_atom(&forge_, static_cast<uint32_t>(bytes.size()), urids_.map(LV2_MIDI__MidiEvent));
  lv2_atom_forge_write(&forge_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void PluginHost::setInt(uint32_t frame, const std::string& property, int32_t value) {
  LV2_Atom_Forge_Frame f;
  lv2_atom_forge_frame_time(&forge_, frame);
  lv2_atom_forge_object(&forge_, &f, 0, urids_.map(LV2_PATCH__Set));
  lv2_atom_forge_key(&forge_, urids_.map(LV2_PATCH__property));
  lv2_atom_forge_urid(&forge_, urids_.map(property));
  lv2_atom_forge_key(&forge_, urids_.map(LV2_PATCH__value));
  lv2_atom_forge_int(&forge_, value);
  // Closes the object; without this the next event would be written as part of it.
  lv2_atom_forge_pop(&forge_, &f);
}

void PluginHost::setPath(uint32_t frame, const std::string& property, const std::string& path) {
  LV2_Atom_Forge_Frame f;
  lv2_atom_forge_frame_time(&forge_, frame);
  lv2_atom_forge_object(&forge_, &f, 0, urids_.map(LV2_PATCH__Set));
  lv2_atom_forge_key(&forge_, urids_.map(LV2_PATCH__property));
  lv2_atom_forge_urid(&forge_, urids_.map(property));
  lv2_atom_forge_key(&forge_, urids_.map(LV2_PATCH__value));
  lv2_atom_forge_path(&forge_, path.c_str(), static_cast<uint32_t>(path.size() + 1));
  lv2_atom_forge_pop(&forge_, &f);
}

// Names no property, so the request is not limited to a single value. Answers that are patch:Set
// messages are picked up by readNotify().
void PluginHost::get(uint32_t frame) {
  LV2_Atom_Forge_Frame f;
  lv2_atom_forge_frame_time(&forge_, frame);
  lv2_atom_forge_object(&forge_, &f, 0, urids_.map(LV2_PATCH__Get));
  lv2_atom_forge_pop(&forge_, &f);
}

void PluginHost::run(uint32_t frames) {
  if (frames > maxBlock_) throw std::logic_error("block larger than the host's buffers");
  // Closes the sequence opened by beginControl(), so it has to happen before the plugin reads the
  // port.
  lv2_atom_forge_pop(&forge_, &sequenceFrame_);
  auto* notify = reinterpret_cast<LV2_Atom*>(notify_.data());
  // By LV2 convention an output atom port enters run() as a Chunk whose size is the room behind
  // the header: a 4096-byte buffer announces 4088. The plugin replaces both when it writes its
  // sequence.
  notify->type = urids_.map(LV2_ATOM__Chunk);
  notify->size = static_cast<uint32_t>(notify_.size() * 8 - sizeof(LV2_Atom));
  lilv_instance_run(instance_, frames);
  readNotify();
  // Work is answered after the audio, so what a response changes is heard from the next cycle at
  // the earliest.
  runWorker();
  beginControl();
}

void PluginHost::readNotify() {
  const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(notify_.data());
  // The type is still Chunk if the plugin wrote no sequence in this cycle.
  if (seq->atom.type != urids_.map(LV2_ATOM__Sequence)) return;
  LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
    if (ev->body.type != urids_.map(LV2_ATOM__Object)) continue;
    const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
    if (obj->body.otype != urids_.map(LV2_PATCH__Set)) continue;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(obj, urids_.map(LV2_PATCH__property), &property, urids_.map(LV2_PATCH__value), &value, 0);
    if (!property || !value) continue;
    Notification n;
    // Kept as a URI, so tests can compare names without knowing this host's ids.
    n.property = urids_.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
    if (value->type == urids_.map(LV2_ATOM__Int)) {
      n.number = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
      // The latest integer for each property outlives takeNotifications(), which is what
      // lastValue() relies on.
      last_[n.property] = n.number;
    } else if (value->type == urids_.map(LV2_ATOM__Path)) {
      n.text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    }
    notifications_.push_back(n);
  }
}

void PluginHost::workerLoop() {
  std::unique_lock<std::mutex> hold(queueLock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !requests_.empty(); });
    // Waking with an empty queue can only mean stopping, so requests still queued at shutdown are
    // worked before the thread ends.
    if (requests_.empty()) return;
    std::vector<uint8_t> r = std::move(requests_.front());
    requests_.pop_front();
    // Counted under the same lock that took the request out, so waitForWorker() can't find an
    // empty queue and an idle worker while this one is about to start.
    ++busy_;
    // The lock is released during the work: respond() and the log take it, and would deadlock
    // otherwise, and run() must be able to schedule meanwhile.
    hold.unlock();
    worker_->work(lilv_instance_get_handle(instance_), respond, this, static_cast<uint32_t>(r.size()), r.data());
    hold.lock();
    --busy_;
    idle_.notify_all();
  }
}

void PluginHost::deliverResponses() {
  std::deque<std::vector<uint8_t>> ready;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    // Responses are moved out first because work_response() may schedule again, and scheduleWork()
    // takes this same lock.
    ready.swap(responses_);
  }
  for (auto& r : ready) {
    worker_->work_response(lilv_instance_get_handle(instance_), static_cast<uint32_t>(r.size()), r.data());
  }
}

// Returns only when no request is queued, none is being worked and no response is left. Responses
// are stored before busy_ drops, so the check after the wait sees them all. It needs the worker
// thread, as nothing else empties the queue during the wait.
void PluginHost::waitForWorker() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      idle_.wait(hold, [this] { return requests_.empty() && busy_ == 0; });
      if (responses_.empty()) return;
    }
    deliverResponses();  // may schedule more (the old bank's release)
  }
}

// Calls the plugin's save directly, without lilv, and keeps only the bank chunk; other keys are
// accepted and dropped. The result is empty if the plugin stores no such key.
std::vector<uint8_t> PluginHost::saveChunk() {
  struct Saved {
    LV2_URID key;
    std::vector<uint8_t> chunk;
  } saved{urids_.map(std::string(kPrefix) + "bankChunk"), {}};
  const auto* state = static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
  auto store = [](LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t, uint32_t) {
    auto* s = static_cast<Saved*>(h);
    const auto* bytes = static_cast<const uint8_t*>(value);
    // Copied at once, because the plugin's value need not outlive the callback.
    if (key == s->key) s->chunk.assign(bytes, bytes + size);
    return LV2_STATE_SUCCESS;
  };
  state->save(lilv_instance_get_handle(instance_), store, &saved, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
              features_.data());
  return saved.chunk;
}

void PluginHost::runWorker() {
  if (threaded_) {
    // Doesn't wait for the thread: only responses that are ready now are delivered, so an answer
    // may arrive some cycles after its request.
    deliverResponses();
    return;
  }
  // Loops until both queues are empty, because a response can schedule new work. Without a worker
  // interface nothing is run.
  while (worker_ && (!requests_.empty() || !responses_.empty())) {
    while (!requests_.empty()) {
      // Taken out of the queue before the call, so the bytes stay valid whatever the call adds to
      // the queues.
      std::vector<uint8_t> r = std::move(requests_.front());
      requests_.pop_front();
      worker_->work(lilv_instance_get_handle(instance_), respond, this, static_cast<uint32_t>(r.size()), r.data());
    }
    while (!responses_.empty()) {
      std::vector<uint8_t> r = std::move(responses_.front());
      responses_.pop_front();
      worker_->work_response(lilv_instance_get_handle(instance_), static_cast<uint32_t>(r.size()), r.data());
    }
  }
}

LV2_Worker_Status PluginHost::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<PluginHost*>(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  {
    std::lock_guard<std::mutex> hold(self->queueLock_);
    // The data is only valid during this call, so the request keeps its own copy.
    self->requests_.emplace_back(bytes, bytes + size);
  }
  self->wake_.notify_all();
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status PluginHost::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<PluginHost*>(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> hold(self->queueLock_);
  self->responses_.emplace_back(bytes, bytes + size);
  return LV2_WORKER_SUCCESS;
}

int PluginHost::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = logVprintf(handle, type, fmt, ap);
  va_end(ap);
  return n;
}

int PluginHost::logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap) {
  auto* self = static_cast<PluginHost*>(handle);
  char buf[8192];
  // Text beyond 8191 characters is cut, though the returned count is that of the full text.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string line = self->urids_.unmap(type) + ": " + buf;
  std::lock_guard<std::mutex> hold(self->queueLock_);  // the worker thread logs too
  self->log_.push_back(std::move(line));
  return n;
}

std::vector<Notification> PluginHost::takeNotifications() { return std::exchange(notifications_, {}); }
std::vector<std::string> PluginHost::takeLog() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return std::exchange(log_, {});
}

// Gives -1 for a property not reported as an integer so far, which can't be told from a reported
// -1.
int64_t PluginHost::lastValue(const std::string& property) const {
  auto it = last_.find(property);
  return it == last_.end() ? -1 : it->second;
}

// The caller frees the returned state. The one directory serves for copies, links and the saved
// state; with no value callback, port values are left out.
LilvState* PluginHost::saveState(const std::string& dir) {
  return lilv_state_new_from_instance(plugin(), instance_, urids_.mapFeature(), nullptr, dir.c_str(), dir.c_str(),
                                      dir.c_str(), nullptr, nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                      features_.data());
}

// Runs no worker afterwards; without a thread, work the plugin schedules here waits for the next
// run().
void PluginHost::restoreState(const LilvState* state) {
  lilv_state_restore(state, instance_, nullptr, nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data());
}

}  // namespace ember::lv2test
