# The libraries a plugin author links, under the same names in the build tree,
# through add_subdirectory and once installed: VeshPlugin::<library>, and
# VeshPlugin::vesh_plugin linking them all. cmake/install.cmake installs each
# with its folder's public headers. The executable's own pieces (service
# arguments, constants, listener) are not among them. A new package that
# plugin authors use goes in this list; what it links must be in the list too
# (CMake refuses the export otherwise).
set(VESH_EXPORTED_LIBS vesh_base vesh_http1 vesh_util vesh_logger vesh_config vesh_app
                       vesh_protocol vesh_http vesh_pluginUtils)
foreach(lib IN ITEMS vesh_serve vesh_host)
  if(TARGET ${lib})
    list(APPEND VESH_EXPORTED_LIBS ${lib})
  endif()
endforeach()

add_library(vesh_plugin INTERFACE)
target_link_libraries(vesh_plugin INTERFACE ${VESH_EXPORTED_LIBS})
add_library(VeshPlugin::vesh_plugin ALIAS vesh_plugin)
foreach(lib IN LISTS VESH_EXPORTED_LIBS)
  add_library(VeshPlugin::${lib} ALIAS ${lib})
endforeach()
