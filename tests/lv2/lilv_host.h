// A small LV2 host on lilv for the plugin's tests: it finds the bundle in the build tree through
// LV2_PATH, maps URIDs, runs the worker between cycles (requests made in a cycle are worked
// after it, their responses delivered before the next), keeps what the plugin logs, builds the
// control sequence of each cycle and reads the patch:Set messages the plugin sends back.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ember::lv2test {

constexpr const char* kPluginUri = "http://ember.invalid/lv2/ember";
constexpr const char* kPrefix = "http://ember.invalid/lv2/ember#";

// One lilv world for the whole test program, with the build's bundle on LV2_PATH.
LilvWorld* world();
const LilvPlugin* plugin();

// Thread-safe: the plugin's worker thread maps and unmaps too.
class UridMap {
 public:
  UridMap();
  LV2_URID map(const std::string& uri);
  std::string unmap(LV2_URID id) const;
  LV2_URID_Map* mapFeature() { return &map_; }
  LV2_URID_Unmap* unmapFeature() { return &unmap_; }

 private:
  mutable std::mutex lock_;
  std::map<std::string, LV2_URID> ids_;
  std::deque<std::string> uris_;
  LV2_URID_Map map_;
  LV2_URID_Unmap unmap_;
};

struct Notification {
  std::string property;
  int64_t number = 0;  // an Int value
  std::string text;  // a Path value
};

class PluginHost {
 public:
  // With workerThread the worker runs on a thread of its own, as in a real host; its answers are
  // delivered after the next cycle. Otherwise requests are worked right after their cycle.
  explicit PluginHost(double rate = 44100, uint32_t maxBlock = 4096, size_t notifyBytes = 65536,
                      bool workerThread = false);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool ok() const { return instance_ != nullptr; }
  // Deactivates and activates again (the engine restarts from silence).
  void activate();

  // Events of the next cycle, in frame order.
  void midi(uint32_t frame, const std::vector<uint8_t>& bytes);
  void setInt(uint32_t frame, const std::string& property, int32_t value);
  void setPath(uint32_t frame, const std::string& property, const std::string& path);
  void get(uint32_t frame);

  // One cycle of frames (at most maxBlock), then the worker's requests and responses.
  void run(uint32_t frames);
  const float* left() const { return left_.data(); }
  const float* right() const { return right_.data(); }

  // What the plugin has sent on its notify port and logged since the last take.
  std::vector<Notification> takeNotifications();
  std::vector<std::string> takeLog();
  // The last value seen for a property (Int), or -1.
  int64_t lastValue(const std::string& property) const;

  // Waits until the worker thread has nothing left to do, then delivers its answers.
  void waitForWorker();

  // The bank chunk the plugin saves, through its state interface directly: callable from any
  // thread while another runs the plugin.
  std::vector<uint8_t> saveChunk();

  // A state snapshot (the caller frees it with lilv_state_free) and its restore.
  LilvState* saveState(const std::string& dir);
  void restoreState(const LilvState* state);

  UridMap& urids() { return urids_; }
  const LV2_Feature* const* features() const { return features_.data(); }

 private:
  static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
  static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...);
  static int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap);
  void beginControl();
  void readNotify();
  void runWorker();
  void workerLoop();
  void deliverResponses();

  UridMap urids_;
  uint32_t maxBlock_;
  LV2_Worker_Schedule schedule_{};
  LV2_Log_Log logFeatureData_{};
  LV2_Feature mapFeature_, unmapFeature_, scheduleFeature_, logFeature_;
  std::vector<const LV2_Feature*> features_;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;

  std::vector<uint64_t> control_;  // 8-byte aligned atom buffers
  std::vector<uint64_t> notify_;
  std::vector<float> left_, right_;
  LV2_Atom_Forge forge_{};
  LV2_Atom_Forge_Frame sequenceFrame_{};
  std::deque<std::vector<uint8_t>> requests_, responses_;  // under queueLock_ with a worker thread
  std::mutex queueLock_;
  std::condition_variable wake_, idle_;
  std::thread thread_;
  bool threaded_ = false;
  bool stopping_ = false;
  int busy_ = 0;
  std::vector<Notification> notifications_;
  std::map<std::string, int64_t> last_;
  std::vector<std::string> log_;
};

}  // namespace ember::lv2test
