/* The peer's warning in GMime 3 (see gmime_warn.h). */
#include "bench/warnings/gmime_warn.h"

#include <gmime/gmime.h>
#include <stdlib.h>
#include <string.h>

/* Mail on the wire has CRLF line ends; GMime writes LF unless told. */
static GMimeFormatOptions* g_format;

void GmimeWarnInit(void) {
  g_mime_init();
  g_format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(g_format, GMIME_NEWLINE_FORMAT_DOS);
}

void* GmimeParseWarned(const char* bytes, size_t length) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes, length);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
  g_object_unref(parser);
  g_object_unref(stream);
  return message;
}

void GmimeFreeWarned(void* warned) {
  if (warned) g_object_unref(warned);
}

size_t GmimeComposeWarning(void* warned, const struct GmimeWarning* spec, char** out) {
  GMimeObject* mail = GMIME_OBJECT(warned);
  GMimeMessage* warning = g_mime_message_new(TRUE);
  GMimeObject* top = GMIME_OBJECT(warning);
  for (size_t i = 0; i < spec->fieldCount; ++i) {
    const char* value = g_mime_object_get_header(mail, spec->fields[i]);
    if (value) g_mime_object_set_header(top, spec->fields[i], value, NULL);
  }
  g_mime_object_set_header(top, "From", spec->from, "utf-8");
  g_mime_message_set_subject(warning, spec->subject, "utf-8");

  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
  g_mime_text_part_set_text(text, spec->body);
  g_mime_text_part_set_charset(text, "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(text), GMIME_CONTENT_ENCODING_BASE64);
  g_mime_multipart_add(mixed, GMIME_OBJECT(text));
  g_object_unref(text);
  GMimeMessagePart* attached = g_mime_message_part_new_with_message("rfc822", GMIME_MESSAGE(warned));
  g_mime_object_set_header(GMIME_OBJECT(attached), "Content-Transfer-Encoding", "8bit", NULL);
  g_mime_object_set_disposition(GMIME_OBJECT(attached), "attachment");
  g_mime_multipart_add(mixed, GMIME_OBJECT(attached));
  g_object_unref(attached);
  g_mime_message_set_mime_part(warning, GMIME_OBJECT(mixed));
  g_object_unref(mixed);

  GMimeStream* stream = g_mime_stream_mem_new();
  const ssize_t written = g_mime_object_write_to_stream(top, g_format, stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  size_t length = written > 0 ? bytes->len : 0;
  if (out && length) {
    *out = malloc(length);
    if (*out)
      memcpy(*out, bytes->data, length);
    else
      length = 0;
  }
  g_object_unref(stream);
  g_object_unref(warning);
  return length;
}
