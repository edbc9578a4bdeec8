# Cross build of the Windows program with MinGW-w64 (the posix thread model: std::jthread needs it).
# KORVU_WINDOWS_DEPS names the prefix that scripts/build-windows-deps.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVU_MINGW_TRIPLE}-windres)

if(NOT KORVU_WINDOWS_DEPS AND DEFINED ENV{KORVU_WINDOWS_DEPS})
  set(KORVU_WINDOWS_DEPS $ENV{KORVU_WINDOWS_DEPS})
endif()
set(KORVU_WINDOWS_DEPS "${KORVU_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built dependencies")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVU_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVU_MINGW_TRIPLE} ${KORVU_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KORVU_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: the C and C++ runtimes and winpthreads linked in, only system DLLs imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KORVU_WINE NAMES wine wine64)
if(KORVU_WINE)
  # Through a wrapper that starts a run again when wine ends before the program wrote anything.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/run.sh ${KORVU_WINE})
endif()
