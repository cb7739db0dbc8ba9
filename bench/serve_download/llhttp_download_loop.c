/* The peer of the download benchmark (serve_download.py): the llhttp loop of
 * bench/serve_throughput with a chunked writer, as a C developer would write
 * it. Reads requests from standard input with llhttp and answers
 *   GET /download/<bytes>  that many bytes "x" in 64 KiB chunks, each chunk
 *                          one writev (size line, data, line end)
 *   GET /tick/<count>      <count> lines "<CLOCK_MONOTONIC ns>\n", one chunk
 *                          each, 1 ms apart
 * both "Transfer-Encoding: chunked", and ends after the answer when the
 * request said "Connection: close" (the benchmark always does). Not part of
 * any library.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <llhttp.h>

enum { kChunk = 64 * 1024 };

/* Filled at the start, as the plugin's is: untouched, it would be the
 * kernel's one zero page, which copies from the first-level cache. */
static char xs[kChunk];

static void writevAll(struct iovec* iov, int n) {
  while (n > 0) {
    ssize_t w = writev(1, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      perror("writev");
      exit(1);
    }
    while (n > 0 && (size_t)w >= iov->iov_len) {
      w -= (ssize_t)iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = (char*)iov->iov_base + w;
      iov->iov_len -= (size_t)w;
    }
  }
}

static void writeChunk(const char* data, size_t n) {
  char size[24];
  int len = snprintf(size, sizeof size, "%zx\r\n", n);
  struct iovec iov[3] = {{size, (size_t)len}, {(void*)data, n}, {"\r\n", 2}};
  writevAll(iov, 3);
}

static void writeText(const char* s) {
  struct iovec iov = {(void*)s, strlen(s)};
  writevAll(&iov, 1);
}

struct state {
  char url[256];
  size_t urlLen;
  int done;
};

static int onUrl(llhttp_t* p, const char* at, size_t n) {
  struct state* s = p->data;
  if (s->urlLen + n < sizeof s->url) {
    memcpy(s->url + s->urlLen, at, n);
    s->urlLen += n;
  }
  return 0;
}

static int onMessageComplete(llhttp_t* p) {
  struct state* s = p->data;
  s->url[s->urlLen] = '\0';
  s->urlLen = 0;
  writeText(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/octet-stream\r\n\r\n");
  unsigned long long n = 0;
  if (sscanf(s->url, "/download/%llu", &n) == 1) {
    for (; n > 0;) {
      size_t part = n < kChunk ? (size_t)n : kChunk;
      writeChunk(xs, part);
      n -= part;
    }
  } else if (sscanf(s->url, "/tick/%llu", &n) == 1) {
    for (unsigned long long i = 0; i < n; ++i) {
      if (i > 0) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
      }
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      char line[32];
      int len = snprintf(line, sizeof line, "%" PRId64 "\n",
                         (int64_t)now.tv_sec * 1000000000 + now.tv_nsec);
      writeChunk(line, (size_t)len);
    }
  }
  writeText("0\r\n\r\n");
  if (!llhttp_should_keep_alive(p)) s->done = 1;
  return 0;
}

int main(void) {
  memset(xs, 'x', sizeof xs);
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_url = onUrl;
  settings.on_message_complete = onMessageComplete;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  struct state s = {0};
  parser.data = &s;
  static char block[64 * 1024];
  while (!s.done) {
    ssize_t n = read(0, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read");
      return 1;
    }
    if (n == 0) break;
    llhttp_errno_t err = llhttp_execute(&parser, block, (size_t)n);
    if (err != HPE_OK && !s.done) {
      fprintf(stderr, "parse error: %s %s\n", llhttp_errno_name(err),
              llhttp_get_error_reason(&parser));
      return 1;
    }
  }
  return 0;
}
