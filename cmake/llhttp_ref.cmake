# The llhttp parser, built from the Debian sources, as a reference reader of
# HTTP/1.1 messages for tests, benchmarks and fuzz targets. Never linked into
# the plugin itself. Any CMakeLists.txt that needs it includes this file.
if(NOT TARGET vesh_llhttp_ref)
  add_library(vesh_llhttp_ref STATIC
    /usr/share/llhttp/api.c
    /usr/share/llhttp/http.c
    /usr/share/llhttp/llhttp.c)
  target_include_directories(vesh_llhttp_ref SYSTEM PUBLIC /usr/share/include/llhttp)
endif()
