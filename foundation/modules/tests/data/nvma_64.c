/* Test stand-in of an outside library: its first call counts how often it ran. */
#include <stdint.h>
static int calls;
int32_t NVMADelayLoadInitialize(void);
int32_t NVMADelayLoadInitialize(void) { return ++calls; }
