# Install rules: the package libraries, their public headers, a CMake package
# (find_package(VeshPlugin) gives VeshPlugin::vesh_plugin, which links them
# all) and a pkg-config file "vesh-plugin".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every library that a package folder defines, found from the folders.
set(VESH_INSTALL_LIBS)
foreach(list_file IN LISTS VESH_SRC_LISTS)
  get_filename_component(dir ${list_file} DIRECTORY)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND VESH_INSTALL_LIBS ${t})
    endif()
  endforeach()
endforeach()

add_library(vesh_plugin INTERFACE)
target_link_libraries(vesh_plugin INTERFACE ${VESH_INSTALL_LIBS})
add_library(VeshPlugin::vesh_plugin ALIAS vesh_plugin)

install(TARGETS ${VESH_INSTALL_LIBS} vesh_plugin EXPORT VeshPluginTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesh
        FILES_MATCHING PATTERN "*.h" PATTERN "internal" EXCLUDE)

set(VESH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeshPlugin)
install(EXPORT VeshPluginTargets NAMESPACE VeshPlugin:: DESTINATION ${VESH_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VeshPluginConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/VeshPluginConfig.cmake
                              INSTALL_DESTINATION ${VESH_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VeshPluginConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VeshPluginConfig.cmake
              ${CMAKE_BINARY_DIR}/VeshPluginConfigVersion.cmake DESTINATION ${VESH_CMAKE_DIR})

# pkg-config: static archives that refer to each other, so the linker gets
# them as one group.
set(vesh_pc_libs)
foreach(t IN LISTS VESH_INSTALL_LIBS)
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND vesh_pc_libs -l${t})
  endif()
endforeach()
list(JOIN vesh_pc_libs " " VESH_PC_LIBS)
set(VESH_PC_BACKTRACE "${VESH_BACKTRACE_LIB}")
file(RELATIVE_PATH VESH_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VESH_PC_TO_PREFIX "${VESH_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vesh-plugin.pc.in ${CMAKE_BINARY_DIR}/vesh-plugin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vesh-plugin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
