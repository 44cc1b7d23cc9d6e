#pragma once
/* The peer of warnings_bench: the MIME warning composed in GMime 3 around a
   mail parsed by GMime. The warning is a new message: the named fields
   copied from the warned mail in the given order, From and Subject set as
   UTF-8 text (GMime encodes them), multipart/mixed with a base64 UTF-8
   text/plain part and the warned message as a message/rfc822 attachment
   (8bit); it is written with CRLF line ends into a memory stream.
   Messages are GMimeMessage objects behind an opaque pointer, owned by the
   caller (GmimeFreeWarned). The caller's bytes are only read. Not
   thread-safe (GMime's global state). */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct GmimeWarning {
  const char* from;
  const char* subject;
  const char* body;
  const char* const* fields; /* copied in this order when the mail has them */
  size_t fieldCount;
};

/* Once per process, before the first call. */
void GmimeWarnInit(void);
/* The mail parsed whole (bytes copied into a memory stream), or null. */
void* GmimeParseWarned(const char* bytes, size_t length);
void GmimeFreeWarned(void* warned);
/* The warning composed around the parsed mail and written into memory: the
   number of bytes written, 0 when it failed. With `out` non-null the bytes
   are copied there too (*out malloc'ed, freed by the caller). */
size_t GmimeComposeWarning(void* warned, const struct GmimeWarning* spec, char** out);

#ifdef __cplusplus
}
#endif
