# The Qt-free core for 64-bit Windows, cross-built on Debian with MinGW-w64 and run with Wine.
# The POSIX thread model of the compiler: Debian's default win32 flavour has no std::thread,
# std::mutex or call_once. Everything is linked statically (libgcc, libstdc++, winpthread and the
# dependencies), so hourwarden.exe and the test programs run with nothing but Windows' own DLLs.
#
# The dependencies come from scripts/build-windows-deps.sh, which prints their prefix; it is taken
# from -DHW_WINDOWS_DEPS=..., else from the environment variable of that name, else from the
# default cache folder's `current` link.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HW_MINGW_TRIPLE}-windres)
# The "-posix" suffix hides the tool prefix from CMake's guess, so the binutils are named here.
set(CMAKE_AR ${HW_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HW_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT HW_WINDOWS_DEPS)
  if(DEFINED ENV{HW_WINDOWS_DEPS} AND NOT "$ENV{HW_WINDOWS_DEPS}" STREQUAL "")
    set(HW_WINDOWS_DEPS "$ENV{HW_WINDOWS_DEPS}")
  else()
    set(HW_WINDOWS_DEPS /var/cache/hourwarden-windows-deps/current)
  endif()
endif()
get_filename_component(HW_WINDOWS_DEPS "${HW_WINDOWS_DEPS}" REALPATH)
set(HW_WINDOWS_DEPS "${HW_WINDOWS_DEPS}" CACHE PATH "Prefix of the MinGW builds of the dependencies")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HW_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "${HW_WINDOWS_DEPS}" /usr/${HW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see the prefix's .pc files only, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${HW_WINDOWS_DEPS}/lib/pkgconfig:${HW_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The header-only libraries (Asio, CLI11, nlohmann-json) are staged into the prefix's include folder.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${HW_WINDOWS_DEPS}/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${HW_WINDOWS_DEPS}/include")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs (and gtest's discovery) run through Wine. Debian installs the 64-bit loader as
# wine64 (and `wine` only when the 32-bit one is there too).
find_program(HW_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(HW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${HW_WINE}")
endif()
