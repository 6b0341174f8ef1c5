// The build rule of the embedded song, in a small CMake tree of its own: a song kept outside
// songs/ is compiled again after an edit, and not before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

int run(const std::string& cmd, const fs::path& log) {
  return ember::testsupport::runShell(cmd + " >>" + log.string() + " 2>&1", std::chrono::minutes(5)).status;
}

TEST(SongRule, AnEditedOwnSongIsCompiledAgain) {
  const fs::path dir = fs::temp_directory_path() / ("ember_song_rule_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tree");
  fs::create_directories(dir / "mine");
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  const fs::path song = dir / "mine" / "my.toml";
  const fs::path log = dir / "log.txt";
  put(song, "first\n");
  // The song compiler stands in as a copy: the rule, not the compiler, is under test.
  put(dir / "tree" / "songc.sh", "#!/bin/sh\ncp \"$1\" \"$2\"\n");
  fs::permissions(dir / "tree" / "songc.sh", fs::perms::owner_all);
  put(dir / "tree" / "CMakeLists.txt",
      "cmake_minimum_required(VERSION 3.20)\nproject(song_rule NONE)\n"
      "include(" EMBER_SOURCE_DIR
      "/cmake/SongRule.cmake)\n"
      "set(EMBER_SONG_SOURCE \"\" CACHE FILEPATH \"\")\n"
      "ember_add_song_rule(${EMBER_SONG_SOURCE} ${CMAKE_BINARY_DIR}/generated/song.cpp ${CMAKE_SOURCE_DIR}/songc.sh)\n"
      "add_custom_target(song ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/song.cpp)\n");
  const fs::path build = dir / "build";
  ASSERT_EQ(
      run("cmake -S " + (dir / "tree").string() + " -B " + build.string() + " -DEMBER_SONG_SOURCE=" + song.string(),
          log),
      0)
      << slurp(log);
  ASSERT_EQ(run("cmake --build " + build.string(), log), 0) << slurp(log);
  const fs::path out = build / "generated" / "song.cpp";
  EXPECT_EQ(slurp(out), "first\n");
  const auto before = fs::last_write_time(out);

  put(song, "second\n");
  // Newer than the output on any file system's time resolution.
  fs::last_write_time(song, before + std::chrono::seconds(2));
  ASSERT_EQ(run("cmake --build " + build.string(), log), 0) << slurp(log);
  EXPECT_EQ(slurp(out), "second\n") << slurp(log);
}

}  // namespace
