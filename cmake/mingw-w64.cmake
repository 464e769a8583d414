# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which gives
# std::thread). Libraries are looked up in MinGW's own tree and in the prefix that
# scripts/mingw-deps.sh fills, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSAROLL_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSAROLL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSAROLL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSAROLL_MINGW_HOST}-windres)

if(NOT TESSAROLL_MINGW_PREFIX)
  if(DEFINED ENV{TESSAROLL_MINGW_PREFIX})
    set(TESSAROLL_MINGW_PREFIX $ENV{TESSAROLL_MINGW_PREFIX})
  else()
    set(TESSAROLL_MINGW_PREFIX /var/cache/tessaroll-mingw/prefix)
  endif()
endif()
# try_compile projects see the toolchain file again, with the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSAROLL_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${TESSAROLL_MINGW_HOST} ${TESSAROLL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
