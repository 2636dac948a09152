# 32-bit ARM, hard float (Debian armhf): a 32-bit time_t and size_t.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Needs what scripts/bootstrap installs: Debian's cross compiler, the armhf
# libraries beside the host's (multiarch), libevent-dev unpacked into
# $TOLVNET_CROSS_ROOT/armhf (default /opt/tolvnet-cross), and qemu-user,
# which runs the tests.  qemu-arm -L / finds the armhf loader and libraries
# where multiarch puts them; -L /usr/arm-linux-gnueabihf would mix the cross
# compiler's glibc with the multiarch one, and every pthread_create crashes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

if(DEFINED ENV{TOLVNET_CROSS_ROOT})
  set(TOLVNET_CROSS_ROOT $ENV{TOLVNET_CROSS_ROOT})
else()
  set(TOLVNET_CROSS_ROOT /opt/tolvnet-cross)
endif()
set(_tolvnet_libevent ${TOLVNET_CROSS_ROOT}/armhf)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "${_tolvnet_libevent}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
