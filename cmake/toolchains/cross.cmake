# Cross-building for the device's processors: what the two toolchain files beside this
# one share. They set RYX_CROSS_TRIPLET (the GNU triplet, also Debian's multiarch folder
# name) and RYX_CROSS_QEMU (qemu-user's name for the processor) and include this file.
#
# The sysroot is the target system's root as its packages lay it out: a device SDK's, or
# one that scripts/cross-sysroot makes from Debian's packages. Give it with
# -DCMAKE_SYSROOT=DIR (or the environment's RYX_SYSROOT). The compilers are Debian's cross
# compilers unless -DCMAKE_C_COMPILER/-DCMAKE_CXX_COMPILER name an SDK's.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT CMAKE_SYSROOT AND DEFINED ENV{RYX_SYSROOT})
  set(CMAKE_SYSROOT "$ENV{RYX_SYSROOT}")
endif()
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "cross build for ${RYX_CROSS_TRIPLET}: give the target's sysroot with "
                      "-DCMAKE_SYSROOT=DIR (scripts/cross-sysroot makes one from Debian's packages)")
endif()

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${RYX_CROSS_TRIPLET}-gcc-12)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${RYX_CROSS_TRIPLET}-g++-12)
endif()

# Headers, libraries and CMake packages come from the sysroot only; programs (pkg-config,
# the shell) from the host.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${RYX_CROSS_TRIPLET})

# The target's pkg-config files, with the sysroot in front of the paths they give.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${RYX_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The tests run under qemu-user with the sysroot's loader and libraries (scripts/emulate).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../../scripts/emulate ${RYX_CROSS_QEMU} ${CMAKE_SYSROOT})
