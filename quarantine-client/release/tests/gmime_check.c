/* Prints what GMime 3 reads in a message file, in the form eml_check.py
   prints it. */
#include <glib.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

static void OnPart(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  (void)data;
  if (!GMIME_IS_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  char* mime = g_mime_content_type_get_mime_type(type);
  const char* name = g_mime_part_get_filename(GMIME_PART(part));
  GMimeStream* out = g_mime_stream_mem_new();
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content) g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes->data, bytes->len);
  printf("part:%s|%s|%u|%s\n", mime, name ? name : "", bytes->len, sum);
  g_free(sum);
  g_free(mime);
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
  const char* subject = g_mime_message_get_subject(msg);
  printf("\nsubject:%s\nto:", subject ? subject : "");
  InternetAddressList* to = g_mime_message_get_to(msg);
  for (int i = 0; to && i < internet_address_list_length(to); ++i) {
    InternetAddress* a = internet_address_list_get_address(to, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a))
      printf("%s%s", i ? "," : "", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  const char* vltid = g_mime_object_get_header(GMIME_OBJECT(msg), "x-nvavag4mse-vltid");
  const char* id = g_mime_message_get_message_id(msg);
  printf("\nvltid:%s\nmessage-id:<%s>\n", vltid ? vltid : "", id ? id : "");
  g_mime_message_foreach(msg, OnPart, NULL);
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
  return 0;
}
