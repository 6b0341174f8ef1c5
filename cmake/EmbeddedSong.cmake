# The embedded song: compiled at build time from its source into a generated C++ array (with its
# title and author credit), never committed as bytes. EMBER_SONG_SOURCE picks another source
# (`make play SONG=my.toml`, or -DEMBER_SONG_SOURCE=/path/my.toml); an edit to it rebuilds the
# player.
include(${CMAKE_CURRENT_LIST_DIR}/SongRule.cmake)

file(GLOB EMBER_SONGC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/songc/*.cpp)
add_executable(ember-songc ${EMBER_SONGC_SOURCES})
target_link_libraries(ember-songc PRIVATE ember_songlib)

set(EMBER_SONG_SOURCE ${CMAKE_SOURCE_DIR}/songs/ember.toml CACHE FILEPATH "Source of the embedded song")
get_filename_component(EMBER_SONG_SOURCE_ABS ${EMBER_SONG_SOURCE} ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
if(NOT EXISTS ${EMBER_SONG_SOURCE_ABS})
  message(FATAL_ERROR "EMBER_SONG_SOURCE: ${EMBER_SONG_SOURCE} does not exist")
endif()
set(EMBER_SONG_CPP ${CMAKE_BINARY_DIR}/generated/embedded_song.cpp)
ember_add_song_rule(${EMBER_SONG_SOURCE_ABS} ${EMBER_SONG_CPP} ember-songc)
add_library(ember_data STATIC ${EMBER_SONG_CPP})
target_include_directories(ember_data PUBLIC ${CMAKE_SOURCE_DIR}/src)
