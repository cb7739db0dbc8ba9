/* The loop a C developer would write instead of using the library: read
 * 64 KiB blocks from standard input, parse them with llhttp, answer every
 * request with its own body, "Content-Length" and "X-Request-Id", and flush
 * the answers before the next read. The peer of the serving-loop benchmark
 * (serve_throughput.py); not part of any library.
 *
 * With --stream (upload_throughput.py), bodies are counted as they arrive and
 * dropped, and each answer's body is that count in decimal.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <llhttp.h>

struct buf {
  char* data;
  size_t len, cap;
};

static void append(struct buf* b, const char* p, size_t n) {
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->len + n) cap *= 2;
    b->data = realloc(b->data, cap);
    if (!b->data) abort();
    b->cap = cap;
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
}

static void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      perror("write");
      exit(1);
    }
    p += w;
    n -= (size_t)w;
  }
}

struct state {
  struct buf body, out, field, id;
  int inId; /* the header being read is X-Request-Id */
  int stream;
  unsigned long long counted;
};

static int onHeaderField(llhttp_t* p, const char* at, size_t n) {
  struct state* s = p->data;
  append(&s->field, at, n);
  return 0;
}

static int onHeaderFieldComplete(llhttp_t* p) {
  struct state* s = p->data;
  s->inId = s->field.len == 12 && strncasecmp(s->field.data, "X-Request-Id", 12) == 0;
  s->field.len = 0;
  return 0;
}

static int onHeaderValue(llhttp_t* p, const char* at, size_t n) {
  struct state* s = p->data;
  if (s->inId) append(&s->id, at, n);
  return 0;
}

static int onBody(llhttp_t* p, const char* at, size_t n) {
  struct state* s = p->data;
  if (s->stream) {
    s->counted += n;
    return 0;
  }
  append(&s->body, at, n);
  return 0;
}

static int onMessageBegin(llhttp_t* p) {
  struct state* s = p->data;
  s->body.len = s->id.len = s->field.len = 0;
  s->inId = 0;
  s->counted = 0;
  return 0;
}

static int onMessageComplete(llhttp_t* p) {
  struct state* s = p->data;
  if (s->stream) {
    char count[32];
    s->body.len = 0;
    append(&s->body, count, (size_t)snprintf(count, sizeof count, "%llu", s->counted));
  }
  char head[256];
  int n = snprintf(
      head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nX-Request-Id: %.*s\r\n\r\n",
      s->body.len, (int)(s->id.len < 128 ? s->id.len : 128), s->id.data ? s->id.data : "");
  append(&s->out, head, (size_t)n);
  append(&s->out, s->body.data ? s->body.data : "", s->body.len);
  return 0;
}

int main(int argc, char** argv) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = onMessageBegin;
  settings.on_header_field = onHeaderField;
  settings.on_header_field_complete = onHeaderFieldComplete;
  settings.on_header_value = onHeaderValue;
  settings.on_body = onBody;
  settings.on_message_complete = onMessageComplete;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  struct state s = {0};
  s.stream = argc > 1 && strcmp(argv[1], "--stream") == 0;
  parser.data = &s;
  static char block[64 * 1024];
  for (;;) {
    ssize_t n = read(0, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read");
      return 1;
    }
    if (n == 0) break;
    llhttp_errno_t err = llhttp_execute(&parser, block, (size_t)n);
    if (err != HPE_OK) {
      fprintf(stderr, "parse error: %s %s\n", llhttp_errno_name(err),
              llhttp_get_error_reason(&parser));
      return 1;
    }
    writeAll(s.out.data, s.out.len);
    s.out.len = 0;
  }
  return 0;
}
