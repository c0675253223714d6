# Cross build for the appliance: 32-bit little-endian ARM, hard float (armhf).
#
#     tools/deps-armhf.sh
#     cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
#
# Compiler and libraries are Debian's: arm-linux-gnueabihf-gcc/g++ and the
# multiarch armhf packages under /usr/lib/arm-linux-gnueabihf. Programs built
# here run on this machine through qemu-arm; CTest puts it in front of every
# test command, and the test harness in front of every Zovtar it starts.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ZOVTAR_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZOVTAR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZOVTAR_TRIPLET}-g++)
# Multiarch: the system root is /, and libraries, CMake packages and .pc files
# of the target are found under lib/arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZOVTAR_TRIPLET})

# Everything here is built by this one compiler: GCC's notes that the passing
# of some arguments changed in GCC 7.1 concern no code of ours.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# qemu-arm without -L: the programs name the armhf loader of libc6:armhf,
# which it finds where they say; a -L tree would mix a second C library in.
# An emulator given with -DCMAKE_CROSSCOMPILING_EMULATOR=... is used instead.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZOVTAR_QEMU_ARM qemu-arm)
  if(ZOVTAR_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOVTAR_QEMU_ARM})
  endif()
endif()

# pkg-config reads the armhf .pc files, never the native ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZOVTAR_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# The armhf wx-config script, unpacked by tools/deps-armhf.sh. /usr/bin/wx-config
# is an alternative that either architecture may own: never use it here.
set(ZOVTAR_WX_CONFIG /opt/zovtar-armhf/usr/lib/${ZOVTAR_TRIPLET}/wx/config/gtk3-unicode-3.2
  CACHE FILEPATH "wx-config script of the target's wxWidgets")
