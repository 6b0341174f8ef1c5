// The device module's one entry point: the build check, then the verb, with every failure turned
// into an exit status and a message (nothing is thrown across to the tool).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "ember/devices/runs.h"
#include "ember/verb.h"

namespace {

int fail(char* message, size_t size, const std::string& what, int status) {
  std::snprintf(message, size, "%s", what.c_str());
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int emberDeviceVerb(const char* build, const char* verb,
                                                                      const void* options, char* message,
                                                                      size_t messageSize) {
  using namespace ember::tool;
  const std::string own = deviceModuleBuild(EMBER_VERSION);
  if (own != build) return fail(message, messageSize, own, DEVICE_MODULE_OTHER_BUILD);
  try {
    if (std::strcmp(verb, "play") == 0) {
      runPlay(*static_cast<const PlayOptions*>(options));
    } else if (std::strcmp(verb, "live") == 0) {
      runLive(*static_cast<const LiveOptions*>(options));
    } else {
      return fail(message, messageSize, std::string("the device module has no verb ") + verb, 1);
    }
  } catch (const ToolError& e) {
    return fail(message, messageSize, e.what(), e.status);
  } catch (const std::exception& e) {
    return fail(message, messageSize, e.what(), 1);
  } catch (...) {
    return fail(message, messageSize, std::string(verb) + " failed", 1);
  }
  return 0;
}

static_assert(std::is_same_v<decltype(emberDeviceVerb), ember::tool::DeviceVerbEntry>);
