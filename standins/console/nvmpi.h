#pragma once
// The management console's plug-in interface: the six exports a console
// plug-in offers (C names, no decoration) and the record NVMPI_GetVersion
// returns. Texts are 8-bit, sizes in bytes. The console calls every export
// from one thread, NVMPI_Initialize first and NVMPI_Uninitialize last.
#include <cstdint>

extern "C" {

struct NVMPI_VERSION {
  uint32_t major, minor, build;
};

// 0, or a negative failure.
int NVMPI_Initialize();
void NVMPI_Uninitialize();
NVMPI_VERSION NVMPI_GetVersion();
// Writes the statistics text and the status word; 0.
int NVMPI_GetStatisticsWindowInformation(char* text, uint32_t textSize, char* status, uint32_t statusSize);
// 1 when the plug-in has a property action.
int NVMPI_HasPropertyDialog();
// 0 when the property action was carried out, -2 otherwise.
int NVMPI_ShowPropertyDialog();

using NVMPI_InitializeFn = decltype(&NVMPI_Initialize);
using NVMPI_UninitializeFn = decltype(&NVMPI_Uninitialize);
using NVMPI_GetVersionFn = decltype(&NVMPI_GetVersion);
using NVMPI_GetStatisticsWindowInformationFn = decltype(&NVMPI_GetStatisticsWindowInformation);
using NVMPI_HasPropertyDialogFn = decltype(&NVMPI_HasPropertyDialog);
using NVMPI_ShowPropertyDialogFn = decltype(&NVMPI_ShowPropertyDialog);

}  // extern "C"
