# 32-bit ARMv7 devices with hardware floating point (Debian armhf):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DCMAKE_SYSROOT=DIR; see cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RYX_CROSS_TRIPLET arm-linux-gnueabihf)
set(RYX_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
