# The system libraries that several packages link. Each package names what it
# uses in its own CMakeLists.txt; the ones only one package needs are found there.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# A static plugin needs the archives of RE2 and zlib; Debian's are
# position-independent, so the dynamically linked tests can use them too. The
# preference for archives stays inside this block: a parent project's own
# look-ups are not affected.
block()
  if(VESH_STATIC)
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
    set(ZLIB_USE_STATIC_LIBS ON)
  endif()
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
  find_package(ZLIB REQUIRED)
endblock()
