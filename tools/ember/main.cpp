// ember: render, inspect, compile and play songs for the ember synthesizer.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "verb.h"

namespace ember::tool {

namespace {
std::vector<std::pair<const char*, VerbSetup>>& verbs() {
  static std::vector<std::pair<const char*, VerbSetup>> list;
  return list;
}
}  // namespace

VerbRegistration::VerbRegistration(const char* name, VerbSetup setup) { verbs().emplace_back(name, setup); }

}  // namespace ember::tool

int main(int argc, char** argv) try {
  using namespace ember::tool;
  CLI::App app{"ember: a music player whose every sound is computed"};
  app.set_version_flag("--version", std::string("ember ") + EMBER_VERSION);
  app.require_subcommand(1);
  auto list = verbs();
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return std::string_view(a.first) < b.first; });
  for (auto& [name, setup] : list) setup(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, as every other error: the verb, what is wrong, where the options are listed.
    std::string verb;
    for (const CLI::App* sub : app.get_subcommands()) verb = sub->get_name();
    std::string what = e.what();
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    if (verb.empty()) {
      std::fprintf(stderr, "ember: %s (ember --help lists the verbs)\n", what.c_str());
    } else {
      std::fprintf(stderr, "ember: %s: %s (ember %s --help lists its options)\n", verb.c_str(), what.c_str(),
                   verb.c_str());
    }
    return 2;
  } catch (const ToolError& e) {
    std::fprintf(stderr, "ember: %s\n", e.what());
    return e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ember: %s\n", e.what());
    return 1;
  }
  return 0;
} catch (...) {
  // Setting the verbs up failed (out of memory): one line, as any other failure.
  std::fputs("ember: could not start\n", stderr);
  return 1;
}
