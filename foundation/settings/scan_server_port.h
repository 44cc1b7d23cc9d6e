#pragma once
// The scan server's port by default: where it listens (its own settings) and
// where the programs that scan through it look for it (the protection
// service's server list).
#include <cstdint>

constexpr int32_t kDefaultScanServerPort = 18971;
