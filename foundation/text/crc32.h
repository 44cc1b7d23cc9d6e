#pragma once
// CRC-32 over polynomial 0x04C11DB7, most significant bit first, without
// initial or final inversion: the caller passes the starting value (0 for
// spool files, message ids and templates) and may continue a running value
// over several buffers. Started from 0xFFFFFFFF it equals CRC-32/MPEG-2.
#include <cstddef>
#include <cstdint>

uint32_t NvCrc32Update(const void* data, size_t length, uint32_t crc);
