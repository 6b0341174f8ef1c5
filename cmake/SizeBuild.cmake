# The size-optimised player (EMBER_TINY): the same sources as the normal build, compiled and linked
# for size. Build options only, on the player and the libraries it links:
# - -Oz with link-time optimisation, every function in a section of its own and unreferenced
#   sections dropped at link (no -fdata-sections: this MinGW compiler then places zero-initialised
#   data, the 2.6 MB engine state among it, in .data instead of .bss);
# - no exceptions, no RTTI, no unwind tables (nothing in the player throws or catches), no errno
#   from the math functions (sqrt becomes the instruction; every result is the same);
# - the scalar voice chain alone (EMBER_LANES is forced OFF: bit-identical to the lane paths);
# - on Windows, no C++ run-time library and no C run-time start-up: the program links only
#   libgcc's helpers (64-bit division), libmingwex's math functions, msvcrt.dll, kernel32, user32
#   and dsound, and enters at emberStart (src/shell/win/crt_start.cpp). A reference into the C++
#   library (operator new, a guarded static, a vtable's type info) is a link error, and a static
#   constructor, which nothing would run, fails the build (scripts/size-report --check).
# ember-player.map beside the program is the linker's map that scripts/size-report reads.
set(EMBER_SIZE_TARGETS ember_core ember_audio ember_player_front ember-player)
# The floating-point options go to the link as well: with LTO the code is generated there.
set(EMBER_SIZE_OPTIONS -Oz -flto -ffunction-sections -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-ident -fno-math-errno
  -ffp-contract=off -fno-fast-math -msse2 -mfpmath=sse)
foreach(_target ${EMBER_SIZE_TARGETS})
  target_compile_options(${_target} PRIVATE ${EMBER_SIZE_OPTIONS})
endforeach()
# The song image is data alone: compiled apart from the link-time code, so that the map shows it.
target_compile_options(ember_data PRIVATE -Os)

# A program of the size build: linked with its options, and on Windows without the run-times.
function(ember_size_link target)
  target_link_options(${target} PRIVATE ${EMBER_SIZE_OPTIONS} -Wl,--gc-sections -s)
  if(WIN32)
    # The run-time archives in the order of the normal link, so that every function resolves to
    # the same code: libmingwex's math functions (exp, sin, pow, exp2, ...) before msvcrt.dll's
    # exports (exit, getenv, memcmp), libgcc for the compiler's helpers; their error hook is
    # crt_start.cpp's. No base relocations (the program loads at its preferred address), no time
    # stamp, the sections folded into three and the archives' unwind tables dropped
    # (size-build.ld), MinGW's own printf replaced by msvcrt.dll's (crt_start.cpp), stripped.
    target_link_options(${target} PRIVATE -nostdlib -nostartfiles -Wl,-e,_emberStart
      -Wl,--disable-dynamicbase -Wl,--disable-reloc-section -Wl,--no-insert-timestamp
      -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/size-build.ld -Wl,--wrap=__mingw_vsnprintf)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/size-build.ld)
    target_link_libraries(${target} PRIVATE
      -Wl,--start-group mingwex msvcrt gcc -Wl,--end-group kernel32 user32 dsound)
  endif()
endfunction()

ember_size_link(ember-player)
target_link_options(ember-player PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/ember-player.map)
if(WIN32)
  set(CMAKE_CXX_STANDARD_LIBRARIES "")
  add_custom_command(TARGET ember-player POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/size-report --check $<TARGET_FILE:ember-player>
    VERBATIM)
  # The embedded song rendered by this build's engine into a file, for scripts/test-windows to
  # compare with the Linux render.
  add_executable(ember-size-render WIN32 tests/win/size_render.cpp src/shell/win/crt_start.cpp)
  target_link_libraries(ember-size-render PRIVATE ember_core ember_data)
  target_compile_options(ember-size-render PRIVATE ${EMBER_SIZE_OPTIONS})
  ember_size_link(ember-size-render)
endif()
