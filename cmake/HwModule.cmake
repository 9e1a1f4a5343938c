# hw_add_module(<name> DIR <folder> [DEPS <targets...>])
# A static library of every .cpp below <folder>. Native OS code sits in files of its own, chosen here
# so that calling code needs no #ifdef:
#   *_native_windows.cpp  Windows only (syntax-checked with MinGW by scripts/test.sh)
#   *_native_macos.cpp    macOS only (syntax-checked with clang and a stub of Darwin headers)
#   *_native_linux.cpp    Linux only
#   *_native_posix.cpp    every platform but Windows
# Plain *_windows.cpp / *_macos.cpp / *_linux.cpp files are command builders and parsers: they build
# everywhere, so their tests run on Linux.
function(hw_add_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_native_(windows|macos|linux|posix)\\.cpp$")
  if(WIN32)
    file(GLOB_RECURSE native CONFIGURE_DEPENDS ${M_DIR}/*_native_windows.cpp)
  elseif(APPLE)
    file(GLOB_RECURSE native CONFIGURE_DEPENDS ${M_DIR}/*_native_macos.cpp ${M_DIR}/*_native_posix.cpp)
  else()
    file(GLOB_RECURSE native CONFIGURE_DEPENDS ${M_DIR}/*_native_linux.cpp ${M_DIR}/*_native_posix.cpp)
  endif()
  list(APPEND srcs ${native})
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
endfunction()

# hw_windows_test_sources(<out> <files...>): the files a Windows build compiles, that is all but
# those whose first line starts with "// POSIX only" (tests of POSIX behaviour: signals, fork,
# file modes, another account, /proc, ...). Those say why on that line; where the behaviour
# matters on Windows too, a twin test beside them covers it there.
function(hw_windows_test_sources out)
  set(kept)
  foreach(f ${ARGN})
    file(STRINGS ${f} first LIMIT_COUNT 1)
    if(NOT first MATCHES "^// POSIX only")
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# hw_add_tests(<name> DIR <folder> DEPS <targets...>): one GoogleTest executable per test folder.
# In the Windows build (run with Wine) the tests are listed when ctest runs, not at build time,
# and each requires the run's one warm wineserver (cmake/HwWine.cmake).
function(hw_add_tests name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_DIR}/*_test.cpp)
  if(WIN32)
    hw_windows_test_sources(srcs ${srcs})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${M_DEPS} hw_test_support GTest::gmock GTest::gtest_main)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS "${name};windows" FIXTURES_REQUIRED hw_wine)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()
