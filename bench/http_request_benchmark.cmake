include(${CMAKE_SOURCE_DIR}/cmake/llhttp_ref.cmake)
set(VESH_BENCH_DEPS vesh_http vesh_llhttp_ref)
