/* The floor for the host's round trips: a minimal C client that starts the
   plugin with two pipes, writes the request file in one go and reads until
   every answer has arrived, counting answers by their Content-Length. No
   checks beyond what finding the answers needs. */
#define _GNU_SOURCE /* pipe2, memmem */
#include "host_call_floor.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int floor_start(struct floor_client* c, const char* plugin, const char* config) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {(char*)plugin, (char*)config, NULL};
  const int rc = posix_spawn(&c->pid, plugin, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) return -1;
  c->in = in[1];
  c->out = out[0];
  c->cap = 1 << 20;
  c->buf = malloc(c->cap);
  c->have = 0;
  return c->buf == NULL ? -1 : 0;
}

struct job {
  int fd;
  const char* p;
  size_t n;
};

static void* write_all(void* arg) {
  struct job* j = arg;
  while (j->n > 0) {
    const ssize_t w = write(j->fd, j->p, j->n);
    if (w <= 0) return NULL;
    j->p += w;
    j->n -= (size_t)w;
  }
  return NULL;
}

/* The length of the first complete answer in the buffer, or 0. */
static size_t complete_answer(const char* b, size_t n) {
  const char* end = memmem(b, n, "\r\n\r\n", 4);
  if (end == NULL) return 0;
  const size_t head = (size_t)(end - b) + 4;
  const char* cl = memmem(b, head, "Content-Length: ", 16);
  const size_t body = cl == NULL ? 0 : strtoul(cl + 16, NULL, 10);
  return head + body <= n ? head + body : 0;
}

int floor_exchange(struct floor_client* c, const char* requests, size_t len, size_t count) {
  struct job j = {c->in, requests, len};
  pthread_t writer;
  const int threaded = count > 1;
  if (threaded) {
    if (pthread_create(&writer, NULL, write_all, &j) != 0) return -1;
  } else {
    write_all(&j);
  }
  int rc = 0;
  size_t start = 0;
  while (count > 0) {
    size_t n;
    while (count > 0 && (n = complete_answer(c->buf + start, c->have - start)) > 0) {
      start += n;
      --count;
    }
    if (count == 0) break;
    memmove(c->buf, c->buf + start, c->have - start);
    c->have -= start;
    start = 0;
    const ssize_t r = read(c->out, c->buf + c->have, c->cap - c->have);
    if (r <= 0) {
      rc = -1;
      break;
    }
    c->have += (size_t)r;
  }
  if (threaded) pthread_join(writer, NULL);
  memmove(c->buf, c->buf + start, c->have - start);
  c->have -= start;
  return rc;
}

void floor_stop(struct floor_client* c) {
  close(c->in);
  close(c->out);
  waitpid(c->pid, NULL, 0);
  free(c->buf);
}
