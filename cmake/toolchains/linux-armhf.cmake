# Cross build for 32-bit ARM Linux with hardware floating point (Debian's
# armhf: ARMv7, a Raspberry Pi on a 32-bit system) with
# crossbuild-essential-armhf. Here long is 32 bits, and so are time_t and
# off_t unless asked otherwise: the build asks for 64 bits, so that times
# after January 2038 and files past 2 GiB are right (none of the libraries
# it links has either type in its interface).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUILLON_LINUX_TRIPLE arm-linux-gnueabihf)
set(QUILLON_DEBIAN_ARCHITECTURE armhf)
set(QUILLON_QEMU qemu-arm)
# (Compile definitions of every target, so that a preset's own
# CMAKE_CXX_FLAGS keeps them.) GCC's note that passing some arguments changed
# in GCC 7.1 concerns code built with an older compiler, which none is.
set(QUILLON_PLATFORM_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
set(QUILLON_PLATFORM_OPTIONS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
