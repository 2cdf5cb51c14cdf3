# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix-thread
# variant: the win32-thread one lacks std::mutex and std::thread in GCC 12)
# and runs the results under wine. Used by scripts/test-windows.sh:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The streaming build's libraries (OpenSSL, libsrtp2, usrsctp, OpenH264's
# headers) come from scripts/build-windows-deps.sh; TAVRIN_WINDOWS_DEPS names
# their prefix (-D or the environment; /var/cache/tavrin/windows-deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRIN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TAVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIN_MINGW_TRIPLE}-windres)

if(NOT TAVRIN_WINDOWS_DEPS)
  if(DEFINED ENV{TAVRIN_WINDOWS_DEPS})
    set(TAVRIN_WINDOWS_DEPS $ENV{TAVRIN_WINDOWS_DEPS})
  else()
    set(TAVRIN_WINDOWS_DEPS /var/cache/tavrin/windows-deps)
  endif()
endif()
# try_compile projects read this file again without our cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_MINGW_TRIPLE} ${TAVRIN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's .pc files describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${TAVRIN_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Static runtime, in programs and in DLLs (the tests' fake OpenH264): wine
# does not find MinGW's libstdc++/libgcc/winpthread DLLs (a program exits
# with code 53 and no message, a DLL does not load), and neither would a
# Windows machine without them. For the same reason OpenSSL and zlib are
# linked from their archives, not through import libraries of DLLs
# (zlib1.dll, libcrypto-3-x64.dll) that the machine would have to carry.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# ctest (and test discovery) run the .exe files through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
