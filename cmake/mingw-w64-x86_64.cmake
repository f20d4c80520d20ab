# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
# The -posix compilers give std::thread and std::mutex (winpthreads); the -win32 ones do not.
# Everything is linked statically, so the executables need no DLL beside the system's own:
# libgcc, libstdc++ and winpthreads would otherwise have to be shipped and found on PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNEK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNEK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNEK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNEK_MINGW_TRIPLET}-windres)

# Libraries and headers come from the cross sysroot only; programs (wine, cmake) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VARNEK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
