# s390x: 64-bit big-endian.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
#
# Needs what scripts/bootstrap installs: Debian's cross compiler, qemu-user,
# and the s390x libraries (with their C library and loader) unpacked into the
# sysroot $TOLVNET_CROSS_ROOT/s390x (default /opt/tolvnet-cross/s390x).  The
# cross compiler brings its own headers and C library to link with; the
# sysroot adds the other libraries, and qemu-s390x -L <sysroot> runs the
# programs with the sysroot's loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

if(DEFINED ENV{TOLVNET_CROSS_ROOT})
  set(TOLVNET_CROSS_ROOT $ENV{TOLVNET_CROSS_ROOT})
else()
  set(TOLVNET_CROSS_ROOT /opt/tolvnet-cross)
endif()
set(_tolvnet_sysroot ${TOLVNET_CROSS_ROOT}/s390x)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${_tolvnet_sysroot})

# Libraries, headers and CMake packages from the sysroot (and the cross
# compiler's own); programs from the host.
set(CMAKE_FIND_ROOT_PATH ${_tolvnet_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The sysroot's headers before the host's /usr/include, which the cross
# compiler also searches; the linker finds the libraries' own dependencies
# there too.
set(_tolvnet_include "-isystem ${_tolvnet_sysroot}/usr/include/s390x-linux-gnu -isystem ${_tolvnet_sysroot}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_tolvnet_include}")
set(CMAKE_CXX_FLAGS_INIT "${_tolvnet_include}")
set(_tolvnet_link
    "-Wl,-rpath-link,${_tolvnet_sysroot}/usr/lib/s390x-linux-gnu:${_tolvnet_sysroot}/lib/s390x-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tolvnet_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tolvnet_link}")

set(ENV{PKG_CONFIG_LIBDIR}
    "${_tolvnet_sysroot}/usr/lib/s390x-linux-gnu/pkgconfig:${_tolvnet_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
