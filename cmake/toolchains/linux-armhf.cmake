# Cross build for 32-bit ARM Linux with hardware floating point (Debian's
# armhf: ARMv7, a Raspberry Pi on a 32-bit system) with
# crossbuild-essential-armhf. Here long is 32 bits.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUILLON_LINUX_TRIPLE arm-linux-gnueabihf)
set(QUILLON_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
