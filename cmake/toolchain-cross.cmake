# Cross build for a Debian multiarch target, run under qemu-user:
#   -DDKMGT_CROSS_TRIPLET=arm-linux-gnueabihf -DDKMGT_CROSS_QEMU=arm
# (scripts/test-cross sets both). The cross compiler is the triplet's gcc and
# g++; the multiarch libraries (libc6:ARCH, libstdc++6:ARCH and the rest) serve
# both the link and the programs under the emulator.
if(NOT DKMGT_CROSS_TRIPLET OR NOT DKMGT_CROSS_QEMU)
  message(FATAL_ERROR "toolchain-cross.cmake needs DKMGT_CROSS_TRIPLET and DKMGT_CROSS_QEMU")
endif()
# try_compile projects read this file again: hand them the two names.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DKMGT_CROSS_TRIPLET DKMGT_CROSS_QEMU)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${DKMGT_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${DKMGT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DKMGT_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${DKMGT_CROSS_TRIPLET} /usr/lib/${DKMGT_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${DKMGT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${DKMGT_CROSS_QEMU})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DKMGT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
