# Shared build helpers for every package, test, benchmark and fuzz target.

# Our own code compiles warning-clean.
function(vesh_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# vesh_library(name SOURCES a.cc b.cc DEPS dep1 dep2): one static library per package.
function(vesh_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${VESH_INCLUDE_ROOT}>
                                            $<INSTALL_INTERFACE:include>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vesh_warnings(${name})
endfunction()

# vesh_test(name SOURCES a_test.cc DEPS lib1): a GoogleTest binary registered with CTest.
function(vesh_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${VESH_INCLUDE_ROOT} ${CMAKE_SOURCE_DIR}/tests)
  vesh_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# vesh_bench(name SOURCES a_benchmark.cc DEPS lib1)
function(vesh_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${VESH_INCLUDE_ROOT})
  vesh_warnings(${name})
endfunction()

# vesh_fuzz(name SOURCES a_fuzz.cc DEPS lib1): a libFuzzer target (clang only).
function(vesh_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${VESH_INCLUDE_ROOT})
  set_property(GLOBAL APPEND PROPERTY VESH_FUZZ_TARGETS ${name})
endfunction()

# vesh_package(name DEPS dep1 dep2): the library of the package in the current
# folder, made of its *.cc files and those in internal/. A folder without
# sources gives a header-only (INTERFACE) library.
function(vesh_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cc)
  if(sources)
    vesh_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${VESH_INCLUDE_ROOT}>
                                                 $<INSTALL_INTERFACE:include>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vesh_tests(PREFIX name DEPS lib1 lib2): one test binary per *_test.cc in the
# current folder, named <prefix>_<file stem>. Helpers shared by the folder's
# tests live in *_fixture.cc / testutil.cc and are linked into each.
function(vesh_tests)
  cmake_parse_arguments(ARG "" "PREFIX" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/testutil.cc)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    vesh_test(${ARG_PREFIX}_${stem} SOURCES ${test} ${support} DEPS ${ARG_DEPS})
  endforeach()
endfunction()
