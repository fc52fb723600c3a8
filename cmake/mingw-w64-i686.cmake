# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 32-bit Windows with Debian's mingw-w64, as for 64-bit Windows; FFTW from
# `ZELV_MINGW_HOST=i686-w64-mingw32 scripts/windows-fftw`.
set(ZELV_MINGW_HOST i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
# SSE arithmetic as on x86-64, not the x87 unit's, for the same bits. Windows keeps a 32-bit
# thread's stack aligned to 4 bytes only, so functions that spill vectors realign it. Frame
# pointers for the crash report's stack walk.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2 -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# Large-address-aware: on 64-bit Windows the program may use 4 GiB instead of 2. The code keeps
# addresses in pointers and uintptr_t only (no signed casts or comparisons of addresses), the
# handles the platform layer keeps in intptr_t are handles, not addresses, and FFTW and the C
# runtime align with unsigned masks; AlignedMemory.ThirtyTwoBitProgramsReachPastTwoGiB holds
# blocks above 2 GiB.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
# Test programs run under Wine's 32-bit loader (wine32:i386), not through wine64.
unset(CMAKE_CROSSCOMPILING_EMULATOR)
find_program(ZELV_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(ZELV_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELV_WINE32})
endif()
