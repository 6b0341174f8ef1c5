// The bundle's Turtle reads without error in serdi and validates against the LV2 specifications
// (lv2_validate exits 0 even on a syntax error, so its output is read too), and the shared
// object exports the descriptor function alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace {

using ember::testsupport::runProgram;
namespace fs = std::filesystem;

const fs::path kBundle = fs::path(EMBER_BUILD_DIR) / "lv2" / "ember.lv2";

// What is wrong with these Turtle files, one line each; empty when nothing is.
std::vector<std::string> turtleProblems(const std::vector<fs::path>& files) {
  std::vector<std::string> problems;
  std::vector<std::string> validateArgs = {"/usr/bin/lv2_validate"};
  for (const fs::path& f : files) {
    auto serdi = runProgram({"/usr/bin/serdi", "-i", "turtle", "-o", "ntriples", f.string()});
    if (serdi.status != 0 || !serdi.err.empty())
      problems.push_back("serdi " + f.filename().string() + ": " + serdi.err);
    validateArgs.push_back(f.string());
  }
  auto validate = runProgram(validateArgs);
  const std::string text = validate.out + validate.err;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("error", 0) == 0 || line.rfind("warning", 0) == 0) problems.push_back("lv2_validate: " + line);
  }
  if (validate.status != 0 || text.find("Found 0 errors") == std::string::npos) {
    problems.push_back("lv2_validate: " + text.substr(0, 400));
  }
  return problems;
}

TEST(Bundle, TurtleValidates) {
  const std::vector<fs::path> files = {kBundle / "manifest.ttl", kBundle / "ember.ttl"};
  for (const fs::path& f : files) ASSERT_TRUE(fs::exists(f)) << f;
  const std::vector<std::string> problems = turtleProblems(files);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// The check sees a syntax error and a property outside its domain.
TEST(Bundle, TheCheckCatchesBrokenTurtle) {
  const fs::path dir = fs::path(testing::TempDir()) / ("ember_lv2_ttl_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ifstream in(kBundle / "ember.ttl");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::ofstream(dir / "cut.ttl") << text.substr(0, text.size() / 2);
  std::ofstream(dir / "domain.ttl")
      << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "<http://ember.invalid/x> a lv2:Parameter ; lv2:portProperty lv2:enumeration .\n";
  EXPECT_FALSE(turtleProblems({dir / "cut.ttl"}).empty());
  EXPECT_FALSE(turtleProblems({dir / "domain.ttl"}).empty());
  fs::remove_all(dir);
}

TEST(Bundle, ExportsTheDescriptorAlone) {
  auto nm = runProgram({"/usr/bin/nm", "-D", "--defined-only", (kBundle / "ember.so").string()});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::istringstream lines(nm.out);
  std::vector<std::string> symbols;
  for (std::string line; std::getline(lines, line);) symbols.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(symbols, std::vector<std::string>{"lv2_descriptor"}) << nm.out;
}

}  // namespace
