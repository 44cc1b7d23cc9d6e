#pragma once
/* The peer of sink_walk_bench: one mail's walk in GMime 3. The mail is
   copied into a memory stream and parsed; every leaf part is decoded by its
   transfer encoding whole into memory (an attached message is walked into
   the message it holds); the message is written back into memory with
   CRLF line ends. The
   caller's bytes are only read. Not thread-safe (GMime's global state). */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct GmimeWalkFigures {
  unsigned long leaves;       /* leaf parts decoded */
  unsigned long long decoded; /* their decoded bytes */
  size_t written;             /* bytes written back */
  int identical;              /* with `compare`: the written message equals the input */
};

/* Once per process, before the first walk. */
void GmimeWalkInit(void);
/* 0 when the mail was parsed, walked and written back, -1 when GMime made
   no message of it. With `compare` the written bytes are compared with the
   input (outside what a timed walk should do). */
int GmimeWalk(const char* bytes, size_t length, int compare, struct GmimeWalkFigures* figures);

#ifdef __cplusplus
}
#endif
