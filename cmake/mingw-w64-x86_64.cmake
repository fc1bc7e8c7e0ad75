# Cross-compiling for 64-bit Windows on Debian with mingw-w64 (scripts/build-windows.sh).
# The -posix compilers: their C++ library has std::thread and std::mutex, which the -win32
# thread model lacks. Programs are linked statically, so that a test never fails for a missing
# DLL (under wine that is a silent exit), and they run here through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(AUTOUPDATER_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${AUTOUPDATER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AUTOUPDATER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${AUTOUPDATER_MINGW_TRIPLET}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# zlib's static archive, not the import library of zlib1.dll beside it (FindZLIB prefers that).
set(ZLIB_USE_STATIC_LIBS ON)

# The libraries built for Windows by scripts/build-windows.sh, one install prefix each
# (a list), beside the compiler's own root (zlib comes from libz-mingw-w64-dev there).
# Try-compile projects read this file again and need the list too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AUTOUPDATER_WIN64_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${AUTOUPDATER_MINGW_TRIPLET} ${AUTOUPDATER_WIN64_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the Windows libraries only, never with the machine's own .pc files.
set(pkg_config_dirs "")
foreach(prefix IN LISTS AUTOUPDATER_WIN64_DEPS)
  list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
unset(pkg_config_dirs)

# add_test and gtest_discover_tests run the programs through wine, by way of a script that
# starts a program again when wine failed to start it at all.
find_program(AUTOUPDATER_WINE NAMES wine)
if(AUTOUPDATER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test-runner.sh)
endif()
