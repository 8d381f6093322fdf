# Cross build for s390x, a big-endian target, with Debian's cross compilers.
# Programs built here run on the build machine through qemu-user, which finds
# the target's C and C++ runtime under the sysroot /usr/s390x-linux-gnu; ctest
# and gtest_discover_tests run them through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build-cross -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-toolchain.cmake \
#     -DCONTEXT_GOVERNOR_GTEST_FROM_SOURCE=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CONTEXT_GOVERNOR_S390X_SYSROOT /usr/s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH ${CONTEXT_GOVERNOR_S390X_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(CONTEXT_GOVERNOR_QEMU_S390X qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CONTEXT_GOVERNOR_QEMU_S390X} -L ${CONTEXT_GOVERNOR_S390X_SYSROOT})
