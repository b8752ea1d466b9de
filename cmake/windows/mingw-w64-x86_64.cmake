# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix-thread compilers, which std::thread
# needs). Used for Qt, GoogleTest and dbdrop alike: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(DBDROP_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DBDROP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DBDROP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DBDROP_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${DBDROP_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DBDROP_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Headers, libraries and packages come from the mingw tree (and from the prefixes added to
# CMAKE_FIND_ROOT_PATH or CMAKE_PREFIX_PATH by the caller), programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${DBDROP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
