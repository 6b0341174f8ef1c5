// The tool's side of the device module: where it is looked for, the load and the build check.
// Only places fixed by the executable's own location are looked at, never the working directory
// or a path from the environment or the command line: they would let outside input choose the
// code that runs.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "device_verbs.h"
#include "verb.h"

namespace ember::tool {
namespace {

// The directory of the running executable, from the kernel; empty when it cannot say.
std::string executableDirectory() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
  path.resize(static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

struct Module {
  std::string path;
  DeviceVerbEntry* entry;
};

// The module beside the executable, which is where the build puts it (the tool is not
// installed). It stays loaded to the end: the verb's signal handlers and threads live in it.
Module loadModule(const std::string& verb) {
  const std::string dir = executableDirectory();
  if (dir.empty()) throw ToolError(verb + ": no device module: the executable's own location is unknown", 1);
  const std::string path = dir + "/" + DEVICE_MODULE_FILE;
  if (::access(path.c_str(), F_OK) != 0)
    throw ToolError(
        verb + ": no device module at " + path + " (the verbs that open a sound or MIDI device run from it)", 1);
  const std::string bad = verb + ": " + path + " is not a device module of this ember (";
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::string why = ::dlerror();
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);  // the path is said already
    throw ToolError(bad + why + ")", 1);
  }
  void* entry = ::dlsym(handle, DEVICE_MODULE_ENTRY);
  if (!entry) throw ToolError(bad + "it has no " + DEVICE_MODULE_ENTRY + ")", 1);
  return {path, reinterpret_cast<DeviceVerbEntry*>(entry)};
}

}  // namespace

void runDeviceVerb(const char* verb, const void* options) {
  const Module module = loadModule(verb);
  char message[1024] = "";
  const std::string build = deviceModuleBuild(EMBER_VERSION);
  const int status = module.entry(build.c_str(), verb, options, message, sizeof message);
  if (status == DEVICE_MODULE_OTHER_BUILD)
    throw ToolError(std::string(verb) + ": " + module.path + " is not a device module of this ember (it is built for " +
                        message + ", the tool is " + build + ")",
                    1);
  if (status != 0) throw ToolError(message, status);
}

}  // namespace ember::tool
