// libnvrahin.so: the set-up plug-in of the remote-actions handler. It
// installs nothing: every export answers at once so the engine passes over
// it. No state, no window, no trace. It exports neither
// PlugInPostInstallRestart nor the uninstaller's entry points.
#include <cstdint>
#include <cstring>

#define NVRAHIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t NVWSSAPI_OK = 0;
constexpr int32_t NVWSSAPI_BACK = 4;
constexpr int32_t NVWSSAPI_PROCEED_WO_REBOOT = 7;
constexpr char kSectionName[] = "nvrahin.dll";

}  // namespace

// The one routine behind the eight exports that answer 0; it ignores its
// arguments.
extern "C" __attribute__((visibility("hidden"))) int32_t NvrahinNothingToDo() { return NVWSSAPI_OK; }

NVRAHIN_EXPORT int32_t PlugInVerifyConflicts() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInInitialize() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInRemoveConflicts() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInPreInstall() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInInstall() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInPreUnInstall() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInUnInstall() __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInPostUnInstall() __attribute__((alias("NvrahinNothingToDo")));

NVRAHIN_EXPORT int32_t PlugInShowWizard(int32_t, void*, int32_t direction) {
  return direction != 0 ? NVWSSAPI_BACK : NVWSSAPI_OK;
}

NVRAHIN_EXPORT int32_t PlugInPostInstall() { return NVWSSAPI_PROCEED_WO_REBOOT; }

// Copies the name into at most `size` bytes: a shorter buffer gets no
// terminator.
NVRAHIN_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0)
    memcpy(buffer, kSectionName, size < static_cast<int32_t>(sizeof kSectionName) ? static_cast<size_t>(size)
                                                                                   : sizeof kSectionName);
  return NVWSSAPI_OK;
}

// An empty text: the buffer's `size` bytes are zeroed.
NVRAHIN_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) memset(buffer, 0, static_cast<size_t>(size));
  return NVWSSAPI_OK;
}
