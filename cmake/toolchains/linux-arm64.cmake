# Cross build for 64-bit ARM Linux (Debian's arm64: a Raspberry Pi 4 or 5
# on a 64-bit system) with crossbuild-essential-arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUILLON_LINUX_TRIPLE aarch64-linux-gnu)
set(QUILLON_DEBIAN_ARCHITECTURE arm64)
set(QUILLON_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
