# Install rules, in three components:
#   runtime  the plugin executables (bin/): vesh-plugin, vesh-call and the
#            example plugins under the project's prefix (vesh-echo-plugin,
#            vesh-kv-plugin, vesh-notes-plugin)
#   dev      the libraries a plugin author links, their headers under
#            include/vesh/, a CMake package (find_package(VeshPlugin) gives
#            VeshPlugin::<library> and VeshPlugin::vesh_plugin, which links
#            them all) and a pkg-config file "vesh-plugin"
#   dbg      the debug information of both: each executable's <name>.debug
#            under lib/debug/usr/bin/, and the archives as built under
#            lib/debug/usr/<libdir>/
# cmake/package.cmake turns the three into Debian packages.
include(CMakePackageConfigHelpers)

# Where gdb and libbacktrace look for a debug link's file when the program is
# installed under /usr, the Debian packages' prefix.
set(VESH_DEBUG_DIR lib/debug/usr)

# The executables: the plugin, the host's command-line client when it is
# built, and every example plugin.
set(VESH_INSTALLED_PROGRAMS vesh-plugin)
if(TARGET vesh-call)
  list(APPEND VESH_INSTALLED_PROGRAMS vesh-call)
endif()
function(vesh_collect_programs dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND programs ${t})
    endif()
  endforeach()
  foreach(sub IN LISTS subdirs)
    vesh_collect_programs(${sub} sub_programs)
    list(APPEND programs ${sub_programs})
  endforeach()
  set(${out} ${programs} PARENT_SCOPE)
endfunction()
set(example_programs "")
if(VESH_BUILD_EXAMPLES AND NOT VESH_BUILD_FUZZ)
  vesh_collect_programs(${PROJECT_SOURCE_DIR}/examples example_programs)
  # The plugins; the example host (notes-host) shows the library, it is no tool.
  list(FILTER example_programs INCLUDE REGEX "-plugin$")
endif()

install(TARGETS ${VESH_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)
# The examples' names in the tree ("echo-plugin") are too generic for a
# shared bin/.
foreach(program IN LISTS example_programs)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME vesh-${program} COMPONENT runtime)
endforeach()
# A debug link names the file as it was split (echo-plugin.debug), whatever
# name the program is installed under.
foreach(program IN LISTS VESH_INSTALLED_PROGRAMS example_programs)
  get_target_property(debug_file ${program} VESH_DEBUG_FILE)
  if(debug_file)
    install(FILES ${debug_file} DESTINATION ${VESH_DEBUG_DIR}/${CMAKE_INSTALL_BINDIR}
            COMPONENT dbg)
  endif()
endforeach()

install(TARGETS ${VESH_EXPORTED_LIBS} vesh_plugin EXPORT VeshPluginTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# The installed archives carry no debug information: with it, every consumer
# binary grew by some 10 MB of our debug sections. The archives as built go
# to the dbg component, for a consumer that wants to step through the
# library (link with -L<prefix>/lib/debug/usr/<libdir> first).
set(vesh_archives "")
foreach(lib IN LISTS VESH_EXPORTED_LIBS)
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND vesh_archives ${lib})
    install(FILES $<TARGET_FILE:${lib}> DESTINATION ${VESH_DEBUG_DIR}/${CMAKE_INSTALL_LIBDIR}
            COMPONENT dbg)
  endif()
endforeach()
if(CMAKE_OBJCOPY AND NOT VESH_SANITIZE)
  install(CODE "
    foreach(lib IN ITEMS ${vesh_archives})
      set(archive \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/lib\${lib}.a\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug \"\${archive}\"
                      RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        message(FATAL_ERROR \"objcopy --strip-debug \${archive} failed\")
      endif()
    endforeach()" COMPONENT dev)
endif()
foreach(lib IN LISTS VESH_EXPORTED_LIBS)
  get_target_property(dir ${lib} SOURCE_DIR)
  file(RELATIVE_PATH package ${PROJECT_SOURCE_DIR}/src/vesh ${dir})
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesh/${package} COMPONENT dev)
endforeach()

set(VESH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeshPlugin)
install(EXPORT VeshPluginTargets NAMESPACE VeshPlugin:: DESTINATION ${VESH_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeshPluginConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VeshPluginConfig.cmake
                              INSTALL_DESTINATION ${VESH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VeshPluginConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VeshPluginConfig.cmake
              ${PROJECT_BINARY_DIR}/VeshPluginConfigVersion.cmake
        DESTINATION ${VESH_CMAKE_DIR} COMPONENT dev)

# pkg-config: static archives that refer to each other, so the linker gets
# them as one group.
list(TRANSFORM VESH_EXPORTED_LIBS PREPEND -l OUTPUT_VARIABLE vesh_pc_libs)
foreach(lib IN LISTS VESH_EXPORTED_LIBS)
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    list(REMOVE_ITEM vesh_pc_libs -l${lib})
  endif()
endforeach()
list(JOIN vesh_pc_libs " " VESH_PC_LIBS)
file(RELATIVE_PATH VESH_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VESH_PC_TO_PREFIX "${VESH_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vesh-plugin.pc.in ${PROJECT_BINARY_DIR}/vesh-plugin.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesh-plugin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
