# Build helpers: each call names one target and the libraries it links, so a
# CMakeLists.txt reads as a list of targets with their dependencies.

# Our own code compiles warning-clean.
function(vesh_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# vesh_split_debug(target): in a build with debug information, moves it out
# of the executable into <file>.debug beside it, named by the executable's
# debug link. A program on a host's hot path starts faster without 10 MB of
# debug sections, and the installed program stays small; libbacktrace (the
# logger's caller lookup) and gdb find the file beside the executable, in
# .debug/ there, or under /usr/lib/debug/<folder of the executable>/, where
# the -dbg package puts it (cmake/install.cmake).
function(vesh_split_debug target)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Debug" OR VESH_SANITIZE
     OR VESH_BUILD_FUZZ)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
  set_property(TARGET ${target} PROPERTY VESH_DEBUG_FILE $<TARGET_FILE:${target}>.debug)
endfunction()

# vesh_static_plugin(target): links a plugin executable statically when
# VESH_STATIC is on. The host starts plugins often and waits for each: the
# dynamic loader's work for the C++ runtime is about 3 ms of every start here,
# more than a plugin spends on thousands of small requests.
function(vesh_static_plugin target)
  if(VESH_STATIC)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# vesh_package(name DEPS dep1 dep2): the library of the package in the current
# folder, made of its *.cc files and those in internal/; a folder without
# sources gives a header-only (INTERFACE) library. DEPS are part of the
# library's interface: its users get them too.
function(vesh_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
    vesh_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} $<BUILD_INTERFACE:${VESH_INCLUDE_ROOT}>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The headers use std::span and friends: every user compiles as C++20 or later.
  target_compile_features(${name} ${scope} cxx_std_20)
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
endfunction()

# vesh_test(name SOURCES a_test.cc DEPS lib1 [DEFINES NAME=value...] [DEPENDS target...]):
# a GoogleTest binary registered with CTest. DEFINES are compile definitions
# of this binary alone (the path of a program it runs, say), DEPENDS the
# targets built before it (that program).
function(vesh_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${VESH_INCLUDE_ROOT} ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  vesh_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# vesh_tests(PREFIX name DEPS lib1 lib2 [DEFINES ...] [DEPENDS ...]): one
# test binary per *_test.cc in the current folder, named <prefix>_<file stem>,
# each made by vesh_test with the same arguments. Helpers shared by tests are
# headers in tests/support/.
function(vesh_tests)
  cmake_parse_arguments(ARG "" "PREFIX" "DEPS;DEFINES;DEPENDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    vesh_test(${ARG_PREFIX}_${stem} SOURCES ${test} DEPS ${ARG_DEPS} DEFINES ${ARG_DEFINES}
              DEPENDS ${ARG_DEPENDS})
  endforeach()
endfunction()

# vesh_bench(name DEPS lib1 lib2): the Google Benchmark program <name>.cc in
# the current folder.
function(vesh_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  vesh_warnings(${name})
endfunction()

# vesh_fuzz(name DEPS lib1 lib2): the libFuzzer target <name>.cc in the
# current folder (clang only).
function(vesh_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
