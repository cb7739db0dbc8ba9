set(VESH_BENCH_DEPS vesh_http)
