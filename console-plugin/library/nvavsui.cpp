// libnvavsui.so: the console plug-in's six exports (plugin.h does the work).
// Only these names are exported.
#include "console-plugin/plugin.h"
#include "standins/console/nvmpi.h"

namespace plugin = velmoran::console;

#define NVAVSUI_EXPORT extern "C" __attribute__((visibility("default")))

NVAVSUI_EXPORT int NVMPI_Initialize() { return plugin::NvmpiInitialize(); }
NVAVSUI_EXPORT void NVMPI_Uninitialize() { plugin::NvmpiUninitialize(); }
NVAVSUI_EXPORT NVMPI_VERSION NVMPI_GetVersion() {
  plugin::NvmpiVersion v = plugin::NvmpiGetVersion();
  return NVMPI_VERSION{v.major, v.minor, v.build};
}
NVAVSUI_EXPORT int NVMPI_GetStatisticsWindowInformation(char* text, uint32_t textSize, char* status,
                                                        uint32_t statusSize) {
  return plugin::NvmpiGetStatisticsWindowInformation(text, textSize, status, statusSize);
}
NVAVSUI_EXPORT int NVMPI_HasPropertyDialog() { return plugin::NvmpiHasPropertyDialog(); }
NVAVSUI_EXPORT int NVMPI_ShowPropertyDialog() { return plugin::NvmpiShowPropertyDialog(); }
