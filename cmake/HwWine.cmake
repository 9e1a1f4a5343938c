# Running the Windows build's test programs with Wine.
#
# One wineserver serves the whole test run: a cold Wine start costs seconds per process, a warm one
# a tenth of a second. The fixture hw_wine starts it (persistent, with its prefix initialised) and
# stops it at the end; every Windows test requires the fixture. Wine opens sockets inside
# wineserver, so the run, and with it the server, must be inside a network namespace of its own
# (scripts/test-windows.sh makes one); the start refuses to run in the machine's own.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING AND HW_WINE))
  return()
endif()

get_filename_component(HW_WINE_DIR "${HW_WINE}" DIRECTORY)
find_program(HW_WINESERVER NAMES wineserver PATHS ${HW_WINE_DIR} /usr/lib/wine NO_DEFAULT_PATH)
if(NOT HW_WINESERVER)
  find_program(HW_WINESERVER wineserver REQUIRED)
endif()
set(HW_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix" CACHE PATH "The Wine prefix the Windows tests run in")

# No Mono and no Gecko (their installers would ask), no debug channels on the tests' output.
set(HW_WINE_ENV "WINEPREFIX=${HW_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${HW_WINE_ENV} ${HW_WINE})

add_test(NAME hw_wine_start COMMAND ${CMAKE_COMMAND} -E env ${HW_WINE_ENV}
  HW_WINE=${HW_WINE} HW_WINESERVER=${HW_WINESERVER}
  sh ${PROJECT_SOURCE_DIR}/tests/windows/wine_server.sh start)
add_test(NAME hw_wine_stop COMMAND ${CMAKE_COMMAND} -E env ${HW_WINE_ENV}
  HW_WINE=${HW_WINE} HW_WINESERVER=${HW_WINESERVER}
  sh ${PROJECT_SOURCE_DIR}/tests/windows/wine_server.sh stop)
set_tests_properties(hw_wine_start PROPERTIES FIXTURES_SETUP hw_wine TIMEOUT 300)
set_tests_properties(hw_wine_stop PROPERTIES FIXTURES_CLEANUP hw_wine TIMEOUT 60)
