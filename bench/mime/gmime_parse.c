/* The work of mime_parse done with GMime 3: parse each message, walk its
   parts as mime_parse does (multipart types into their parts, message/rfc822 into
   the message it holds, every other part a leaf decoded by its transfer
   encoding), write the message back into memory and compare it with the
   input. Prints the same key=value lines as mime_parse. */
#include <gmime/gmime.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static long CurrentRssKb(void) {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static unsigned long long g_parts, g_decoded;

/* The declared type and subtype ("" when the part has no Content-Type). */
static int Declared(GMimeObject* o, const char* type, const char* subtype) {
  if (!g_mime_object_get_header(o, "Content-Type")) return 0;
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return ct && g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), type) == 0 &&
         (!subtype || g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(ct), subtype) == 0);
}

static void Walk(GMimeObject* o) {
  ++g_parts;
  if (Declared(o, "multipart", NULL)) {
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) Walk(g_mime_multipart_get_part(mp, i));
    }
    return;
  }
  if (Declared(o, "message", "rfc822")) {
    if (GMIME_IS_MESSAGE_PART(o)) {
      GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (m && g_mime_message_get_mime_part(m)) Walk(g_mime_message_get_mime_part(m));
    }
    return;
  }
  GMimeStream* out = g_mime_stream_null_new();
  if (GMIME_IS_PART(o)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
    if (content) g_mime_data_wrapper_write_to_stream(content, out);
  } else if (GMIME_IS_MESSAGE_PART(o)) {
    /* A message part without that Content-Type (a digest's part): its body
       is the message as it stands. */
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (m) g_mime_object_write_to_stream(GMIME_OBJECT(m), NULL, out);
  }
  g_decoded += (unsigned long long)GMIME_STREAM_NULL(out)->written;
  g_object_unref(out);
}

static int OneFile(const char* path, int repeat, double* seconds, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  GByteArray* bytes = g_byte_array_sized_new((guint)n);
  g_byte_array_set_size(bytes, (guint)n);
  if (fread(bytes->data, 1, (size_t)n, f) != (size_t)n) n = 0;
  fclose(f);
  *size = (size_t)n;
  int identical = 1;
  double t0 = Now();
  for (int r = 0; r < repeat; ++r) {
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, NULL);
    if (msg) {
      if (g_mime_message_get_mime_part(msg)) Walk(g_mime_message_get_mime_part(msg));
      GMimeStream* out = g_mime_stream_mem_new();
      g_mime_object_write_to_stream(GMIME_OBJECT(msg), NULL, out);
      GByteArray* w = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
      if (w->len != (guint)n || memcmp(w->data, bytes->data, (size_t)n) != 0) identical = 0;
      g_object_unref(out);
      g_object_unref(msg);
    } else {
      identical = 0;
    }
    g_object_unref(parser);
    g_object_unref(stream);
  }
  *seconds += Now() - t0;
  g_byte_array_unref(bytes);
  return identical;
}

/* depth:type/subtype; per entity in document order, as mime_parse prints
   it: a multipart's children one level down, an embedded message's body one
   level below its message/rfc822 part. */
static void PrintStructure(GMimeObject* o, int depth) {
  GMimeContentType* ct = o ? g_mime_object_get_content_type(o) : NULL;
  char* t = ct ? g_mime_content_type_get_mime_type(ct) : g_strdup("text/plain");
  for (char* c = t; *c; ++c) *c = (char)g_ascii_tolower(*c);
  printf("%d:%s;", depth, t);
  g_free(t);
  if (o && GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
      PrintStructure(g_mime_multipart_get_part(mp, i), depth + 1);
  } else if (o && GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (m) PrintStructure(g_mime_message_get_mime_part(m), depth + 1);
  }
}

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "--structure")) {
    g_mime_init();
    for (int i = 2; i < argc; ++i) {
      GMimeStream* s = g_mime_stream_file_open(argv[i], "rb", NULL);
      if (!s) return 1;
      GMimeParser* p = g_mime_parser_new_with_stream(s);
      GMimeMessage* m = g_mime_parser_construct_message(p, NULL);
      if (m) {
        PrintStructure(g_mime_message_get_mime_part(m), 0);
        g_object_unref(m);
      }
      printf("\n");
      g_object_unref(p);
      g_object_unref(s);
    }
    return 0;
  }
  int repeat = 1, quiet = 0;
  // Large buffers are kept by the allocator between messages instead of
  // being mapped afresh each time: page faults on fresh mappings cost more
  // here than the decoding. Both programs use the same setting.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  g_mime_init();
  long baseline = CurrentRssKb();
  double seconds = 0;
  unsigned long long bytes = 0, messages = 0, different = 0, files = 0;
  size_t largest = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
      repeat = atoi(argv[++i]);
      if (repeat < 1) repeat = 1;
      continue;
    }
    if (!strcmp(argv[i], "--quiet")) {
      quiet = 1;
      continue;
    }
    size_t size = 0;
    int same = OneFile(argv[i], repeat, &seconds, &size);
    if (same < 0) continue;
    ++files;
    if (size > largest) largest = size;
    bytes += (unsigned long long)size * repeat;
    messages += repeat;
    if (!same) ++different;
    if (!quiet || !same) printf("%s: %s\n", argv[i], same ? "identical" : "DIFFERENT");
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  long peak = ru.ru_maxrss - baseline;
  printf("files=%llu different=%llu parts=%llu decoded_bytes=%llu\n", files, different, g_parts, g_decoded);
  printf("MB_per_s=%.1f messages_per_s=%.1f seconds=%.3f\n", seconds > 0 ? bytes / 1e6 / seconds : 0.0,
         seconds > 0 ? messages / seconds : 0.0, seconds);
  printf("peak_rss_over_baseline_kb=%ld largest_message_kb=%zu memory_ratio=%.2f\n", peak, largest / 1024,
         largest ? peak * 1024.0 / (double)largest : 0.0);
  return 0;
}
