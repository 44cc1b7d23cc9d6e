/* The peer's walk in GMime 3 (see gmime_walk.h). */
#include "bench/sink_walk/gmime_walk.h"

#include <gmime/gmime.h>
#include <string.h>

/* Mail on the wire has CRLF line ends; GMime writes LF unless told. */
static GMimeFormatOptions* g_format;

void GmimeWalkInit(void) {
  g_mime_init();
  g_format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(g_format, GMIME_NEWLINE_FORMAT_DOS);
}

static void Walk(GMimeObject* o, struct GmimeWalkFigures* figures) {
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) Walk(g_mime_multipart_get_part(mp, i), figures);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (m && g_mime_message_get_mime_part(m)) Walk(g_mime_message_get_mime_part(m), figures);
    return;
  }
  if (!GMIME_IS_PART(o)) return;
  /* The decoded content, whole in memory. */
  GMimeStream* decoded = g_mime_stream_mem_new();
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
  if (content) g_mime_data_wrapper_write_to_stream(content, decoded);
  figures->leaves++;
  figures->decoded += g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded))->len;
  g_object_unref(decoded);
}

int GmimeWalk(const char* bytes, size_t length, int compare, struct GmimeWalkFigures* figures) {
  memset(figures, 0, sizeof *figures);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes, length);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
  int rc = -1;
  if (message) {
    if (g_mime_message_get_mime_part(message)) Walk(g_mime_message_get_mime_part(message), figures);
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(message), g_format, out);
    GByteArray* written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    figures->written = written->len;
    figures->identical = compare && written->len == length && memcmp(written->data, bytes, length) == 0;
    g_object_unref(out);
    g_object_unref(message);
    rc = 0;
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return rc;
}
