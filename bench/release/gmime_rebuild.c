/* The same rebuild as release_rebuild with GMime 3: map the stored file,
   build a multipart/mixed message with a quoted-printable UTF-8 explanation
   and the base64 attachment, write it under a temporary name and link it
   into place; then remove it.
     gmime_rebuild STORED_FILE OUT_DIR COUNT */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int count = atoi(argv[3]);
  g_mime_init();
  size_t stored = 0;
  double t0 = Now();
  for (int i = 0; i < count; ++i) {
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 1;
    void* map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return 1;

    GMimeMessage* msg = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, NULL, "postmaster@example.test");
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, NULL, "alice@example.test");
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, NULL, "bob@example.test");
    g_mime_message_set_subject(msg, "Released: report.bin", "utf-8");
    GDateTime* date = g_date_time_new_from_unix_local(1700000000);
    g_mime_message_set_date(msg, date);
    g_date_time_unref(date);
    g_mime_message_set_message_id(msg, "FROMVLT4711Z1@example.test.0");
    g_mime_object_set_header(GMIME_OBJECT(msg), "x-nvavag4mse-vltid", "0,1,4711,none", NULL);

    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    char text[256];
    snprintf(text, sizeof text,
             "The attachment report.bin (%ld bytes) was released from the quarantine (id 4711).\n",
             (long)st.st_size);
    GMimeTextPart* explanation = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(explanation, text);
    g_mime_part_set_content_encoding(GMIME_PART(explanation), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    g_mime_multipart_add(mixed, GMIME_OBJECT(explanation));

    GMimePart* attachment = g_mime_part_new_with_type("application", "octet-stream");
    g_mime_part_set_filename(attachment, "report.bin");
    GMimeStream* mem = g_mime_stream_mem_new_with_buffer((const char*)map, (size_t)st.st_size);
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(mem, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(attachment, content);
    g_mime_part_set_content_encoding(attachment, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));

    char temp[4096], path[4096];
    snprintf(temp, sizeof temp, "%s/.NVAVMSE%d.eml.tmp", argv[2], i);
    snprintf(path, sizeof path, "%s/NVAVMSE%d.eml", argv[2], i);
    int out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    GMimeStream* file = g_mime_stream_fs_new(out);
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    if (g_mime_object_write_to_stream(GMIME_OBJECT(msg), options, file) < 0) return 1;
    g_mime_stream_flush(file);
    g_mime_format_options_free(options);
    g_object_unref(file); /* closes the descriptor */
    if (link(temp, path) != 0) return 1;
    unlink(temp);
    unlink(path);

    g_object_unref(content);
    g_object_unref(mem);
    g_object_unref(attachment);
    g_object_unref(explanation);
    g_object_unref(mixed);
    g_object_unref(msg);
    munmap(map, (size_t)st.st_size);
    stored += (size_t)st.st_size;
  }
  double seconds = Now() - t0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("rebuilds_per_s=%.2f mb_per_s=%.1f peak_kb=%ld\n", count / seconds, stored / seconds / 1e6, ru.ru_maxrss);
  return 0;
}
