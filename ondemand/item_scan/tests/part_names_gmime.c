/* Prints the file names of a message's parts as GMime 3 reads them, in
   walk order (attached messages entered), separated by blanks: the form the
   item tests read from Python's email package. */
#include <glib.h>
#include <gmime/gmime.h>
#include <stdio.h>

static int g_printed = 0;

static void PrintName(GMimeObject* object) {
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (!name) name = g_mime_object_get_content_type_parameter(object, "name");
  if (!name) return;
  printf("%s%s", g_printed ? " " : "", name);
  g_printed = 1;
}

static void Walk(GMimeObject* object) {
  if (!object) return;
  PrintName(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) Walk(g_mime_multipart_get_part(multipart, i));
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) Walk(g_mime_message_get_mime_part(inner));
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_mime_init();
  GMimeStream* stream = g_mime_stream_fs_open(argv[1], 0, 0, NULL);
  if (!stream) return 1;
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
  if (!message) return 1;
  Walk(g_mime_message_get_mime_part(message));
  printf("\n");
  g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  return 0;
}
