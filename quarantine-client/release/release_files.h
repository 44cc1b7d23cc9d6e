#pragma once
// Files that a release leaves behind for others to pick up. Each is written
// whole under a hidden name of its own (".<name>.<pid>.<n>.tmp", owner-only)
// in the target's folder, flushed, then linked to its final name, so a
// reader never sees a half-written file and an existing file is never
// replaced. Paths may take the Windows form (plat::MapPath).
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

using BufferList = std::vector<std::pair<const void*, size_t>>;

// Writes the buffers in order as a new file: 0, E_INVALIDARG for an empty
// path, or the HRESULT of the failing system error (0x80070050 when the
// file exists). Nothing is left behind on failure.
HRESULT WriteBufferListToFile(const std::string& path, const BufferList& buffers);
