// The ember tool's verbs: each verb file registers itself with a name and a setup function
// that adds its subcommand to the application.
#pragma once

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

namespace ember::tool {

using VerbSetup = void (*)(CLI::App& app);

struct VerbRegistration {
  VerbRegistration(const char* name, VerbSetup setup);
};

// Thrown by a verb to end the tool with a one-line message and an exit status
// (2: bad arguments or a rejected input; 1: any other failure).
struct ToolError : std::runtime_error {
  ToolError(const std::string& message, int status = 2) : std::runtime_error(message), status(status) {}
  int status;
};

}  // namespace ember::tool
