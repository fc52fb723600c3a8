# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 64-bit ARM Linux with Debian's aarch64 toolchain (make arm64); FFTW is the
# distribution's arm64 library (libfftw3-dev:arm64, through multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The C++ runtime inside the programs: under qemu they need only the C library and FFTW.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
# pkg-config finds only the arm64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Test programs run under qemu-user with the cross toolchain's C library and loader (the
# distribution's arm64 libraries, FFTW among them, are found in the system's own directories).
find_program(ZELV_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ZELV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELV_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
