# The llhttp parser, compiled from its C sources (Debian's node-llhttp ships
# them), as a reference reader of HTTP/1.1 messages for tests, benchmarks and
# fuzz targets. Never linked into the plugin itself.
find_path(VESH_LLHTTP_INCLUDE_DIR llhttp.h PATH_SUFFIXES llhttp PATHS /usr/share/include
          DOC "folder of llhttp.h" REQUIRED)
find_path(VESH_LLHTTP_SOURCE_DIR llhttp.c PATH_SUFFIXES llhttp PATHS /usr/share
          DOC "folder of llhttp's api.c, http.c and llhttp.c" REQUIRED)
add_library(vesh_llhttp_ref STATIC ${VESH_LLHTTP_SOURCE_DIR}/api.c ${VESH_LLHTTP_SOURCE_DIR}/http.c
                                   ${VESH_LLHTTP_SOURCE_DIR}/llhttp.c)
target_include_directories(vesh_llhttp_ref SYSTEM PUBLIC ${VESH_LLHTTP_INCLUDE_DIR})
