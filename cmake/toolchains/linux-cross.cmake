# Shared by the Linux ARM toolchain files: Debian's cross compiler for
# QUILLON_LINUX_TRIPLE, and the target's libraries from the multiarch
# packages (libdvbv5-dev:arm64 and the like), which live in /usr/lib/TRIPLE
# and share /usr/include with the build machine's. The tests and the tools
# that a build step runs go through QEMU's user-mode emulation, which finds
# the target's loader and C library where the multiarch libc6 put them
# (/lib/ld-linux-aarch64.so.1 and /lib/TRIPLE). Not the cross compiler's
# copy in /usr/TRIPLE (qemu -L): a program of ours that starts a thread
# with that C library spins for ever under QEMU 7.2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUILLON_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLON_LINUX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUILLON_LINUX_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_QEMU})

# Only the target's libraries, never the build machine's; its programs and
# the shared headers from anywhere.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUILLON_LINUX_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
