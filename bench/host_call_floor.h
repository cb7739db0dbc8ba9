/* The floor for the host's round trips: a minimal C client. */
#ifndef VESH_BENCH_HOST_CALL_FLOOR_H_
#define VESH_BENCH_HOST_CALL_FLOOR_H_

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct floor_client {
  pid_t pid;
  int in;  /* the plugin's standard input */
  int out; /* the plugin's standard output */
  char* buf;
  size_t cap, have;
};

/* Starts `plugin` with `config` as argument 1, standard error to /dev/null.
   Returns 0, or -1 with errno set. */
int floor_start(struct floor_client* c, const char* plugin, const char* config);
/* Writes `len` bytes of requests in one go (from a second thread when there
   is more than one) and reads until `count` answers framed by
   "Content-Length" have arrived. Returns 0, or -1 on a failure. */
int floor_exchange(struct floor_client* c, const char* requests, size_t len, size_t count);
/* Closes the plugin's input and reaps it. */
void floor_stop(struct floor_client* c);

#ifdef __cplusplus
}
#endif

#endif
