# The web site, from the native build: a nested Emscripten build of web/ into
# ${CMAKE_BINARY_DIR}/web/site, the embedded song (as image and source) beside the pages, and
# playwright-core from the npm registry for the browser tests (it drives the system's chromium).
find_program(EMBER_EMCMAKE emcmake)
find_program(EMBER_NODE node)
find_program(EMBER_NPM npm)
if(NOT EMBER_EMCMAKE OR NOT EMBER_NODE OR NOT EMBER_NPM)
  message(FATAL_ERROR "EMBER_WEB needs emcmake (emscripten), node and npm: run scripts/bootstrap, or -DEMBER_WEB=OFF")
endif()
set(EMBER_WEB_DIR ${CMAKE_BINARY_DIR}/web)
set(EMBER_WEB_SITE ${EMBER_WEB_DIR}/site)
set(EMBER_WEB_JOBS 6 CACHE STRING "Parallel jobs of the nested WebAssembly build")
find_program(EMBER_NINJA ninja)
set(_web_generator "")
if(EMBER_NINJA)
  set(_web_generator -G Ninja)
endif()

add_custom_target(web ALL
  COMMAND ${EMBER_EMCMAKE} ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}/web -B ${EMBER_WEB_DIR} ${_web_generator}
    > ${EMBER_WEB_DIR}-configure.log
  COMMAND ${CMAKE_COMMAND} --build ${EMBER_WEB_DIR} -j ${EMBER_WEB_JOBS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EMBER_WEB_SITE}/songs
  COMMAND $<TARGET_FILE:ember> extract -o ${EMBER_WEB_SITE}/songs/ember.bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/songs/ember.toml ${EMBER_WEB_SITE}/songs/ember.toml
  DEPENDS ember
  COMMENT "Building the web site (WebAssembly) into ${EMBER_WEB_SITE}"
  VERBATIM)

# playwright-core, exactly as locked, in the build tree (never a browser: it launches /usr/bin/chromium).
set(EMBER_WEB_NODE_MODULES ${EMBER_WEB_DIR}/npm/node_modules)
add_custom_command(
  OUTPUT ${EMBER_WEB_DIR}/npm/installed.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EMBER_WEB_DIR}/npm
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json
    ${EMBER_WEB_DIR}/npm
  COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
    ${EMBER_NPM} ci --prefix ${EMBER_WEB_DIR}/npm --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${EMBER_WEB_DIR}/npm/installed.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json
  COMMENT "Installing playwright-core from the npm registry"
  VERBATIM)
add_custom_target(web_npm ALL DEPENDS ${EMBER_WEB_DIR}/npm/installed.stamp)
