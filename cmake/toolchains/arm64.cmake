# 64-bit ARM devices (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
# -DCMAKE_SYSROOT=DIR; see cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RYX_CROSS_TRIPLET aarch64-linux-gnu)
set(RYX_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
