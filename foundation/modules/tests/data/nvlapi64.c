/* Test stand-in of an outside library: its first call counts how often it ran. */
#include <stdint.h>
static int calls;
int32_t NVLD_DelayLoadInitialize(void);
int32_t NVLD_DelayLoadInitialize(void) { return ++calls; }
