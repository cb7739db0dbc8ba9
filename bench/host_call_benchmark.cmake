# The C client the host is measured against, and the plugin both talk to.
if(NOT TARGET vesh_host_call_floor)
  add_library(vesh_host_call_floor STATIC ${CMAKE_CURRENT_SOURCE_DIR}/host_call_floor.c)
  target_link_libraries(vesh_host_call_floor PUBLIC Threads::Threads)
  vesh_warnings(vesh_host_call_floor)
  target_include_directories(vesh_host_call_floor PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(vesh_host_call_floor PUBLIC
      ECHO_PLUGIN="$<TARGET_FILE:echo-plugin>"
      ECHO_CONFIG="${CMAKE_SOURCE_DIR}/examples/echo-plugin/echo_plugin_cfg.json")
  add_dependencies(vesh_host_call_floor echo-plugin)
endif()
set(VESH_BENCH_DEPS vesh_host vesh_host_call_floor)
