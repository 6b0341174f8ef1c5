# Cross build for 32-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread needs). Programs built with it run here under Wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
if(EMBER_TINY)
  # The size build's libraries hold link-time-optimisation objects: archived through the
  # compiler's wrappers, which index them.
  set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
  set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")
else()
  set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
  set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and the song compiler's output checks run through Wine.
find_program(EMBER_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${EMBER_WINE})
