/* Runs one program over one request file for serve_throughput.py and prints
 * "<cpu seconds> <wall seconds> <peak RSS KiB> <bytes answered>" of that run.
 *
 *   drive files FILE PROGRAM [ARGS...]   FILE on standard input, answers to /dev/null
 *   drive pipes FILE PROGRAM [ARGS...]   FILE written into a pipe by this process
 *                                        while it reads the answers from another
 *
 * A small C driver rather than the Python script itself: the child's peak RSS
 * counts from the fork, so it must be forked from a small process, and the
 * pipe figure must not be bounded by the client.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  perror(what);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: drive files|pipes FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const int pipes = strcmp(argv[1], "pipes") == 0;
  const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (file < 0) die(argv[2]);
  struct stat st;
  if (fstat(file, &st) != 0) die("fstat");
  signal(SIGPIPE, SIG_IGN);

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) die("pipe");
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(pipes ? in[0] : file, 0);
    dup2(pipes ? out[1] : devnull, 1);
    dup2(devnull, 2);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  unsigned long long answered = 0;
  if (pipes) {
    close(in[0]);
    close(out[1]);
    const char* data = st.st_size ? mmap(NULL, st.st_size, PROT_READ, MAP_PRIVATE, file, 0) : "";
    if (data == MAP_FAILED) die("mmap");
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    static char buf[1 << 20];
    off_t sent = 0;
    int open_in = 1, open_out = 1;
    if (st.st_size == 0) {
      close(in[1]);
      open_in = 0;
    }
    while (open_out) {
      struct pollfd p[2] = {{out[0], POLLIN, 0}, {open_in ? in[1] : -1, POLLOUT, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        die("poll");
      }
      if (open_in && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t w = write(in[1], data + sent, (size_t)(st.st_size - sent));
        if (w > 0) sent += w;
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == st.st_size) {
          close(in[1]);
          open_in = 0;
        }
      }
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t r = read(out[0], buf, sizeof buf);
        if (r > 0) answered += (unsigned long long)r;
        if (r == 0 || (r < 0 && errno != EINTR)) open_out = 0;
      }
    }
    close(out[0]);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) die("wait4");
  const double wall = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s ended with status %d\n", argv[3], status);
    return 1;
  }
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  printf("%.6f %.6f %ld %llu\n", cpu, wall, usage.ru_maxrss, answered);
  return 0;
}
