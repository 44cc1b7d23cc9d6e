/* libnvmcs: the protection service's managed-code support class for
 * transport agents in any language (a C ABI over FManagedCodeSupport).
 *
 * Every function returns the call's HRESULT (0 S_OK; 0x8000000A E_PENDING
 * while the service is not ready; 0x800706BA when the service does not run).
 * Texts are UTF-8; a text handed out (NULL for the service's null string)
 * is the caller's and freed with nvmcs_free. Functions may be called from
 * any thread; each call uses an object of its own, except a listener, which
 * keeps its object until nvmcs_release_listener.
 */
#ifndef NVMCS_H
#define NVMCS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVMCS_STYPE_ALL 0x00000000u
#define NVMCS_STYPE_STORE 0x20000000u
#define NVMCS_STYPE_TRANSPORT 0x40000000u
/* Size of a TRANSPORT_STATISTICS record (4-byte packing, little-endian). */
#define NVMCS_STATISTICS_SIZE 308

typedef struct nvmcs_listener nvmcs_listener;
/* Called on the listener's own thread; `settings` is valid during the call. */
typedef int32_t (*nvmcs_settings_changed_fn)(void* context, uint32_t mask, const char* settings);
typedef int32_t (*nvmcs_reset_statistics_fn)(void* context, uint32_t type, uint32_t mask);

int32_t nvmcs_ping(void);
/* stype: NVMCS_STYPE_*; *out: the document, or NULL before its first build. */
int32_t nvmcs_get_settings(uint32_t stype, char** out);
/* *out: the health report, or NULL while the service has no agent session. */
int32_t nvmcs_get_health(char** out);
/* count arguments (0 to 9); a NULL element is a null string (the alert is
 * then refused). */
int32_t nvmcs_send_alert(uint32_t severity, uint32_t id, const char* const* args, size_t count);
/* Three records of NVMCS_STATISTICS_SIZE bytes: inbound, outbound, internal. */
int32_t nvmcs_update_transport_statistics(const uint8_t* inbound, const uint8_t* outbound, const uint8_t* internal);
/* Serves the callbacks on an endpoint of this process and registers it;
 * either callback may be NULL (the call then answers S_OK). */
int32_t nvmcs_set_listener(uint32_t stype, nvmcs_settings_changed_fn settings_changed,
                           nvmcs_reset_statistics_fn reset_statistics, void* context, nvmcs_listener** out);
/* Unregisters and stops the listener (after a callback in progress). */
void nvmcs_release_listener(nvmcs_listener* listener);
void nvmcs_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
