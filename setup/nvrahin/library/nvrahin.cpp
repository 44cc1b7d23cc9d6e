// libnvrahin.so: the set-up plug-in of the remote-actions handler. It
// installs nothing: every export answers at once so the engine passes over
// it. No state, no window, no trace. It exports neither
// PlugInPostInstallRestart nor the uninstaller's entry points.
#include <cstdint>
#include <cstring>

#define NVRAHIN_EXPORT __attribute__((visibility("default")))

extern "C" {
// The one routine behind the eight exports that answer 0; it ignores its
// arguments.
__attribute__((visibility("hidden"))) int32_t NvrahinNothingToDo() noexcept;
NVRAHIN_EXPORT int32_t PlugInVerifyConflicts() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInInitialize() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInRemoveConflicts() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInPreInstall() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInInstall() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInPreUnInstall() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInUnInstall() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInPostUnInstall() noexcept __attribute__((alias("NvrahinNothingToDo")));
NVRAHIN_EXPORT int32_t PlugInShowWizard(int32_t, void*, int32_t direction) noexcept;
NVRAHIN_EXPORT int32_t PlugInPostInstall() noexcept;
NVRAHIN_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size) noexcept;
NVRAHIN_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size) noexcept;
}

namespace {

constexpr int32_t NVWSSAPI_OK = 0;
constexpr int32_t NVWSSAPI_BACK = 4;
constexpr int32_t NVWSSAPI_PROCEED_WO_REBOOT = 7;
constexpr char kSectionName[] = "nvrahin.dll";

}  // namespace

int32_t NvrahinNothingToDo() noexcept { return NVWSSAPI_OK; }

int32_t PlugInShowWizard(int32_t, void*, int32_t direction) noexcept {
  return direction != 0 ? NVWSSAPI_BACK : NVWSSAPI_OK;
}

int32_t PlugInPostInstall() noexcept { return NVWSSAPI_PROCEED_WO_REBOOT; }

// Copies the name into at most `size` bytes: a shorter buffer gets no
// terminator.
int32_t PlugInIniFileSection(char* buffer, int32_t size) noexcept {
  if (buffer != nullptr && size > 0)
    memcpy(buffer, kSectionName, size < static_cast<int32_t>(sizeof kSectionName) ? static_cast<size_t>(size)
                                                                                   : sizeof kSectionName);
  return NVWSSAPI_OK;
}

// An empty text: the buffer's `size` bytes are zeroed.
int32_t PlugInGetLastError(char* buffer, int32_t size) noexcept {
  if (buffer != nullptr && size > 0) memset(buffer, 0, static_cast<size_t>(size));
  return NVWSSAPI_OK;
}
