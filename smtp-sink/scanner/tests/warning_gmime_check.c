/* Prints what GMime 3 reads in a warning message, in the form
   warning_check.py prints it. */
#include <glib.h>
#include <gmime/gmime.h>
#include <stdio.h>

static void PrintText(GMimePart* part) {
  GMimeStream* out = g_mime_stream_mem_new();
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content) g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  printf("text:");
  for (guint i = 0; i < bytes->len; ++i) printf("%02x", bytes->data[i]);
  printf("\n");
  g_object_unref(out);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_mime_init();
  GMimeStream* stream = g_mime_stream_fs_open(argv[1], 0, 0, NULL);
  if (!stream) return 1;
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, NULL);
  if (!msg) return 1;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg));
  printf("headers:");
  for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
    gchar* lower = g_ascii_strdown(g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)), -1);
    printf("%s%s", i ? "," : "", lower);
    g_free(lower);
  }
  InternetAddressList* from = g_mime_message_get_from(msg);
  gchar* fromText = from ? internet_address_list_to_string(from, NULL, FALSE) : NULL;
  const char* subject = g_mime_message_get_subject(msg);
  printf("\nfrom:%s\nsubject:%s\n", fromText ? fromText : "", subject ? subject : "");
  g_free(fromText);
  GMimeObject* body = g_mime_message_get_mime_part(msg);
  if (GMIME_IS_MULTIPART(body)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(body)); ++i) {
      GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(body), i);
      if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        const char* innerSubject = inner ? g_mime_message_get_subject(inner) : NULL;
        printf("inner-subject:%s\n", innerSubject ? innerSubject : "");
      } else if (GMIME_IS_PART(part)) {
        PrintText(GMIME_PART(part));
      }
    }
  }
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
  return 0;
}
