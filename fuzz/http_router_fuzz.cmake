set(VESH_FUZZ_DEPS vesh_http)
