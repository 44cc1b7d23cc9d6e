/* The same header work done with GMime 3: parse the header block, read
   Subject (raw), From, Date and the Content-Type parameters, change the
   charset parameter and write the header list back. */
#include <gmime/gmime.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "bench_common.h"

static size_t OneMessage(GByteArray* bytes) {
  size_t sum = 0;
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, NULL);
  if (msg) {
    GMimeObject* obj = GMIME_OBJECT(msg);
    GMimeHeaderList* headers = g_mime_object_get_header_list(obj);
    GMimeHeader* subject = g_mime_header_list_get_header(headers, "Subject");
    if (subject) {
      const char* raw = g_mime_header_get_raw_value(subject);
      if (raw) sum += strlen(raw);
    }
    InternetAddressList* from = g_mime_message_get_from(msg);
    if (from && internet_address_list_length(from) > 0) {
      InternetAddress* a = internet_address_list_get_address(from, 0);
      const char* name = internet_address_get_name(a);
      if (name) sum += strlen(name);
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr) sum += strlen(addr);
      }
    }
    GDateTime* date = g_mime_message_get_date(msg);
    if (date) sum += (size_t)(g_date_time_to_unix(date) & 0xff);
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (ct) {
      GMimeParamList* params = g_mime_content_type_get_parameters(ct);
      int count = g_mime_param_list_length(params);
      for (int i = 0; i < count; ++i) {
        const char* v = g_mime_param_get_value(g_mime_param_list_get_parameter_at(params, i));
        if (v) sum += strlen(v);
      }
      g_mime_content_type_set_parameter(ct, "charset", "utf-8");
    }
    char* out = g_mime_header_list_to_string(headers, NULL);
    if (out) sum += strlen(out);
    g_free(out);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return sum;
}

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MESSAGE_DIR [SECONDS]\n", argv[0]);
    return 2;
  }
  double seconds = argc > 2 ? atof(argv[2]) : 3.0;
  g_mime_init();
  BenchMessage* msgs = NULL;
  size_t n = BenchLoad(argv[1], &msgs);
  if (n == 0) {
    fprintf(stderr, "no messages in %s\n", argv[1]);
    return 1;
  }
  GByteArray** arrays = (GByteArray**)calloc(n, sizeof *arrays);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    arrays[i] = g_byte_array_new();
    g_byte_array_append(arrays[i], (const guint8*)msgs[i].data, (guint)(msgs[i].headerLength + 2));
    bytes += msgs[i].headerLength;
  }
  size_t sink = 0, rounds = 0;
  for (size_t i = 0; i < n; ++i) sink += OneMessage(arrays[i]);
  double start = Now(), elapsed = 0;
  do {
    for (size_t i = 0; i < n; ++i) sink += OneMessage(arrays[i]);
    ++rounds;
    elapsed = Now() - start;
  } while (elapsed < seconds);
  printf("gmime: %zu messages, %.1f KB headers, %zu rounds in %.2f s\n", n, (double)bytes / 1e3,
         rounds, elapsed);
  printf("RESULT messages_per_s=%.0f mb_per_s=%.2f (check %zu)\n", (double)(rounds * n) / elapsed,
         (double)(rounds * bytes) / elapsed / 1e6, sink % 1000);
  for (size_t i = 0; i < n; ++i) {
    g_byte_array_unref(arrays[i]);
    free(msgs[i].data);
  }
  free(arrays);
  free(msgs);
  g_mime_shutdown();
  return 0;
}
