# The 32-bit Windows build (MinGW-w64 cross compiler, see toolchain-mingw32.cmake): the engine and
# the player from the same sources, the DirectSound output instead of the SDL one, the Windows
# program entry, and the unit tests that need no Linux-only piece, run under Wine.
#
# The song compiler and the tools stay on the build machine: the embedded song's generated source
# comes from a host build (EMBER_HOST_BUILD, the folder of a configured and built Linux tree).
set(EMBER_HOST_BUILD "${CMAKE_SOURCE_DIR}/build" CACHE PATH "Linux build tree that generated the embedded song")
set(EMBER_SONG_CPP ${EMBER_HOST_BUILD}/generated/embedded_song.cpp)
if(NOT EXISTS ${EMBER_SONG_CPP})
  message(FATAL_ERROR "No embedded song at ${EMBER_SONG_CPP}: build the Linux tree first (make build)")
endif()

# Windows headers without their min/max macros, M_PI as on Linux; statically linked run-time libraries, so that
# the programs need nothing beyond the system's DLLs.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 _USE_MATH_DEFINES)
add_link_options(-static -static-libgcc -static-libstdc++)

file(GLOB EMBER_CORE_SOURCES CONFIGURE_DEPENDS
  src/dsp/*.cpp src/fx/*.cpp src/speech/*.cpp src/synth/*.cpp src/player/*.cpp)
if(NOT EMBER_LANES)
  list(FILTER EMBER_CORE_SOURCES EXCLUDE REGEX "voice_lanes_[a-z0-9]+\\.cpp$")
endif()
add_library(ember_core STATIC ${EMBER_CORE_SOURCES})
# The DC blockers' eight-buffer pass uses AVX2 as well (chosen at run time; the file is empty in
# the builds without lane paths).
set_source_files_properties(src/fx/dcfilter_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
set_source_files_properties(src/fx/reverb_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
set_source_files_properties(src/fx/moddelay_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
target_include_directories(ember_core PUBLIC src)
if(NOT EMBER_LANES)
  target_compile_definitions(ember_core PUBLIC EMBER_NO_LANES)
endif()
# Compiled as on Linux, but never chosen on Windows (see lanePathBest).
set_source_files_properties(src/synth/voice_lanes_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
set_source_files_properties(src/synth/voice_lanes_avx512.cpp
  PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl")

file(GLOB EMBER_AUDIO_SOURCES CONFIGURE_DEPENDS src/audio/win/*.cpp)
add_library(ember_audio STATIC ${EMBER_AUDIO_SOURCES})
target_include_directories(ember_audio PUBLIC src)
target_link_libraries(ember_audio PUBLIC ember_core dsound)

add_library(ember_player_front STATIC src/player/front/player_open.cpp)
target_link_libraries(ember_player_front PUBLIC ember_core ember_audio)

add_library(ember_data STATIC ${EMBER_SONG_CPP})
target_include_directories(ember_data PUBLIC src)

# The windowed subsystem: no console, WinMain as the entry (through the C run-time's start-up,
# or in the size build through crt_start.cpp alone).
file(GLOB EMBER_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/win/*.cpp)
if(NOT EMBER_TINY)
  list(FILTER EMBER_SHELL_SOURCES EXCLUDE REGEX "crt_start\\.cpp$")
endif()
add_executable(ember-player WIN32 ${EMBER_SHELL_SOURCES})
target_link_libraries(ember-player PRIVATE ember_player_front ember_core ember_audio ember_data user32)
foreach(target ember_core ember_audio ember_player_front ember-player)
  target_compile_options(${target} PRIVATE ${EMBER_SRC_WARNINGS})  # as on Linux
endforeach()
if(EMBER_TINY)
  include(cmake/SizeBuild.cmake)
endif()

if(EMBER_TESTS)
  enable_testing()
  # Debian ships GoogleTest as source as well as Linux libraries: compiled here for Windows.
  set(EMBER_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  add_library(gtest_win STATIC ${EMBER_GTEST_SOURCE}/src/gtest-all.cc)
  target_include_directories(gtest_win PUBLIC ${EMBER_GTEST_SOURCE}/include PRIVATE ${EMBER_GTEST_SOURCE})
  add_library(gtest_main_win STATIC ${EMBER_GTEST_SOURCE}/src/gtest_main.cc)
  target_link_libraries(gtest_main_win PUBLIC gtest_win)

  # The song builders the player tests use, with the part of the song model they need, and the
  # bench cases, which hold the engine tests' songs.
  add_library(ember_test_support STATIC tests/support/player_songs.cpp tools/songlib/song_model.cpp
    tools/songlib/patch_fields.cpp bench/cases/bench_cases.cpp bench/cases/song_cases.cpp)
  target_include_directories(ember_test_support PUBLIC tests src tools bench/cases)
  target_link_libraries(ember_test_support PUBLIC ember_core gtest_win)

  # One program per folder and one for its *_threaded_test.cpp files, as in the Linux build, each
  # run as a single test (discovery would start Wine once per test case).
  # tests/win holds the Windows-only tests; audio, shell and tools test the Linux pieces.
  function(ember_win_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ember_test_support ember_audio ember_data gtest_main_win)
    target_compile_definitions(${name} PRIVATE EMBER_BUILD_DIR="${CMAKE_BINARY_DIR}"
      EMBER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 600)
  endfunction()
  foreach(dir dsp fx speech synth player win)
    file(GLOB _all CONFIGURE_DEPENDS tests/${dir}/*_test.cpp)
    file(GLOB _threaded CONFIGURE_DEPENDS tests/${dir}/*_threaded_test.cpp)
    if(_threaded)
      list(REMOVE_ITEM _all ${_threaded})
      ember_win_test(test_${dir}_threaded ${_threaded})
    endif()
    if(_all)
      ember_win_test(test_${dir} ${_all})
    endif()
  endforeach()
endif()
