# ember_add_song_rule(SOURCE OUTPUT COMPILER [DEPENDS...]): OUTPUT is made from the song source
# SOURCE by `COMPILER SOURCE OUTPUT` and made again whenever SOURCE, the compiler (a target or a
# program) or any further file named changes. The source is a dependency in its own right, so a
# song kept anywhere (EMBER_SONG_SOURCE) is rebuilt when it is edited.
function(ember_add_song_rule source output compiler)
  get_filename_component(_dir ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${compiler} ${source} ${output}
    DEPENDS ${compiler} ${source} ${ARGN}
    COMMENT "Compiling the embedded song from ${source}"
    VERBATIM)
endfunction()
