// The ember tool's verbs: each verb file registers itself with a name and a setup function
// that adds its subcommand to the application.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "songlib/file_io.h"
#include "songlib/song_source.h"

namespace ember::tool {

using VerbSetup = void (*)(CLI::App& app);

struct VerbRegistration {
  VerbRegistration(const char* name, VerbSetup setup);
};

// Thrown by a verb to end the tool with a one-line message and an exit status
// (2: bad arguments or a rejected input; 1: any other failure).
struct ToolError : std::runtime_error {
  ToolError(const std::string& message, int exitStatus = 2) : std::runtime_error(message), status(exitStatus) {}
  int status;
};

// Adds the required -o/--output option of a verb that writes a file: a path, or - for standard
// output. Devices and FIFOs are written in place, regular files replaced only when complete.
inline CLI::Option* addOutputOption(CLI::App* cmd, std::string& path, const std::string& what) {
  return cmd->add_option("-o,--output", path, what + " (- for standard output)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& p) { return p.empty() ? std::string("must name a file, or - for standard output") : ""; },
          "PATH"));
}

// Compiles a song source file, read with the tools' cap (a device or a FIFO without a writer
// cannot hold the tool). Unreadable or wrong: ToolError, status 2.
// Its warnings are printed to standard error, one "ember: warning:" line each.
inline songlib::SongModel compileSourceFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = songlib::readFileBytes(path);
  } catch (const std::runtime_error& e) {
    throw ToolError(e.what(), 2);
  }
  std::vector<std::string> warnings;
  songlib::SongModel model;
  try {
    model = songlib::compileSongSource(std::string(bytes.begin(), bytes.end()), path, &warnings);
  } catch (const songlib::SourceError& e) {
    throw ToolError(e.what(), 2);
  }
  for (const auto& w : warnings) std::fprintf(stderr, "ember: warning: %s\n", w.c_str());
  return model;
}

// Ends the tool (status 2) when the output would overwrite the input.
inline void refuseOutputOverInput(const std::string& output, const std::string& input) {
  try {
    songlib::refuseOutputOverInput(output, input);
  } catch (const std::runtime_error& e) {
    throw ToolError(e.what(), 2);
  }
}

}  // namespace ember::tool
