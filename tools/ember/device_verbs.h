// The verbs that open a sound or MIDI device (play, live) run from the device module, a shared
// object built beside the tool with the sound output, JACK, RtMidi and SDL2, so that every other
// verb starts without loading them. The tool parses the options; the module's one C entry point
// runs the verb with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ember::tool {

struct PlayOptions {
  std::string song;
  int32_t startMs = 0;
  bool noUi = false;
  bool verbose = false;
  bool watch = false;
  std::optional<uint32_t> seed;
};

struct LiveOptions {
  std::string song;
  bool play = false;
  bool watch = false;
  bool list = false;
  bool noUi = false;
  bool verbose = false;
  uint32_t period = 256;
  std::vector<std::string> midiIn;
  std::string channelMap;
  std::optional<uint32_t> seed;
};

// Raise with every change to the structs above or to the entry point's contract.
constexpr int DEVICE_MODULE_ABI = 1;
constexpr const char* DEVICE_MODULE_FILE = "ember-devices.so";
constexpr const char* DEVICE_MODULE_ENTRY = "emberDeviceVerb";
// The entry point's status when the module was built for another tool: message holds its build.
constexpr int DEVICE_MODULE_OTHER_BUILD = -1;

// What tool and module must agree on: the version, the contract, the layout of the options.
inline std::string deviceModuleBuild(const char* version) {
  return std::string("ember ") + version + ", device verbs " + std::to_string(DEVICE_MODULE_ABI) + ", options " +
         std::to_string(sizeof(PlayOptions)) + "/" + std::to_string(sizeof(LiveOptions));
}

// Runs the verb "play" (options: a PlayOptions) or "live" (a LiveOptions) of the build named
// build. Returns the exit status, with the one-line error (without "ember: ") in message when
// it is not 0; DEVICE_MODULE_OTHER_BUILD, with the module's own build in message, when build is
// not its own. Nothing is thrown.
extern "C" using DeviceVerbEntry = int(const char* build, const char* verb, const void* options, char* message,
                                       size_t messageSize);

// The tool's side: loads the module from beside the executable and runs verb in it. ToolError (status 1) naming the
// verb and the paths tried when there is no module or it is not this tool's.
void runDeviceVerb(const char* verb, const void* options);

}  // namespace ember::tool
