# Cross build for Windows with Debian's mingw-w64 (i686). The "-posix"
# compilers are the ones whose C++ library has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QUILLON_MINGW_TRIPLE i686-w64-mingw32)
# Floating-point arithmetic in SSE2 registers, in double precision as on
# every other build: the x87 unit would round a sum to 64 bits first and
# then to 53, and so change the last digit of some levels
# (tests/wine/check-x87 finds any x87 arithmetic left in the programs).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
