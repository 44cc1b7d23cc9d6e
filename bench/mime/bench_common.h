/* Loading of the benchmark messages, shared by our program and the peer's:
   each message is cut at its blank line and only the header block is kept. */
#ifndef VELMORAN_BENCH_MIME_COMMON_H
#define VELMORAN_BENCH_MIME_COMMON_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  char* data; /* header block, then a blank line ("\r\n") */
  size_t headerLength; /* header block without the blank line */
} BenchMessage;

static int BenchNameCmp(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* Reads every regular file of dir; returns the count (0 on failure). */
static size_t BenchLoad(const char* dir, BenchMessage** out) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  char** names = NULL;
  size_t count = 0, cap = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    if (count == cap) {
      cap = cap ? cap * 2 : 256;
      names = (char**)realloc(names, cap * sizeof *names);
    }
    names[count++] = strdup(e->d_name);
  }
  closedir(d);
  qsort(names, count, sizeof *names, BenchNameCmp);
  BenchMessage* msgs = (BenchMessage*)calloc(count ? count : 1, sizeof *msgs);
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, names[k]);
    free(names[k]);
    FILE* f = fopen(path, "rb");
    if (!f) continue;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* buf = (char*)malloc((size_t)size + 3);
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    size_t h = 0;
    /* Cut at the first empty line. */
    for (size_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') continue;
      if (i + 1 < got && buf[i + 1] == '\n') { h = i + 1; break; }
      if (i + 2 < got && buf[i + 1] == '\r' && buf[i + 2] == '\n') { h = i + 1; break; }
      h = got;
    }
    if (h == 0) h = got;
    memcpy(buf + h, "\r\n", 2);
    buf[h + 2] = '\0';
    msgs[n].data = buf;
    msgs[n].headerLength = h;
    ++n;
  }
  free(names);
  *out = msgs;
  return n;
}

#endif
