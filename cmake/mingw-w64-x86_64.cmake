# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 64-bit Windows with Debian's mingw-w64 (make windows).
# The "posix" compilers: their C++ runtime has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
# cmake/mingw-w64-i686.cmake reads this file for another host.
if(NOT ZELV_MINGW_HOST)
  set(ZELV_MINGW_HOST x86_64-w64-mingw32)
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${ZELV_MINGW_HOST})
set(CMAKE_C_COMPILER ${ZELV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELV_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZELV_MINGW_HOST} ${ZELV_FFTW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs that run anywhere without the compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Test programs and build-time helpers run under Wine.
find_program(ZELV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZELV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELV_WINE64})
endif()
# pkg-config finds only the libraries built for this target (scripts/windows-fftw).
if(ZELV_FFTW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${ZELV_FFTW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
