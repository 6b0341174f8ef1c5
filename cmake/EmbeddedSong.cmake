# The embedded song: compiled at build time from its source under songs/ into a generated
# C++ array (with its title and author credit), never committed as bytes.
file(GLOB EMBER_SONGC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/songc/*.cpp)
add_executable(ember-songc ${EMBER_SONGC_SOURCES})
target_link_libraries(ember-songc PRIVATE ember_songlib)

set(EMBER_SONG_SOURCE ${CMAKE_SOURCE_DIR}/songs/ember.toml CACHE FILEPATH "Source of the embedded song")
set(EMBER_SONG_CPP ${CMAKE_BINARY_DIR}/generated/embedded_song.cpp)
file(GLOB EMBER_SONG_DEPENDS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/songs/*)
add_custom_command(
  OUTPUT ${EMBER_SONG_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ember-songc ${EMBER_SONG_SOURCE} ${EMBER_SONG_CPP}
  DEPENDS ember-songc ${EMBER_SONG_DEPENDS}
  COMMENT "Compiling the embedded song"
  VERBATIM)
add_library(ember_data STATIC ${EMBER_SONG_CPP})
target_include_directories(ember_data PUBLIC ${CMAKE_SOURCE_DIR}/src)
