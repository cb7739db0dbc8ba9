include(${CMAKE_SOURCE_DIR}/cmake/llhttp_ref.cmake)
set(VESH_FUZZ_DEPS vesh_host vesh_llhttp_ref)
