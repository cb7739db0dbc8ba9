# Install rules, in two components:
#   runtime  the plugin executables (bin/)
#   dev      the libraries a plugin author links, their headers under
#            include/vesh/, a CMake package (find_package(VeshPlugin) gives
#            VeshPlugin::<library> and VeshPlugin::vesh_plugin, which links
#            them all) and a pkg-config file "vesh-plugin".
# cmake/package.cmake turns the two into Debian packages.
include(CMakePackageConfigHelpers)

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
if(VESH_BUILD_EXAMPLES AND NOT VESH_BUILD_FUZZ)
  vesh_collect_programs(${PROJECT_SOURCE_DIR}/examples example_programs)
  list(APPEND VESH_INSTALLED_PROGRAMS ${example_programs})
endif()

install(TARGETS ${VESH_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)
# Caller locations beyond the call site come from the debug information,
# which a static plugin keeps in a separate file found through its debug link
# (src/vesh/main/CMakeLists.txt); .debug/ beside the executable is one of the
# places the link is looked up.
get_target_property(debug_file vesh-plugin VESH_DEBUG_FILE)
if(debug_file)
  install(FILES ${debug_file} DESTINATION ${CMAKE_INSTALL_BINDIR}/.debug
          COMPONENT runtime)
endif()

install(TARGETS ${VESH_EXPORTED_LIBS} vesh_plugin EXPORT VeshPluginTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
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
