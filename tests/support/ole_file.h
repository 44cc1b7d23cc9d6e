#pragma once
// Compound files ("D0 CF 11 E0" OLE structured storage) made at test time: a
// root storage whose children are the given streams, for the tests and fuzz
// seeds of the compound-file reader and of OLE packages in attachments.
//
// Layout, in sector order after the header: the allocation table (FAT)
// sectors, the DIFAT sectors (only when the FAT needs more than the header's
// 109 slots), the directory, the mini stream's table (mini FAT), the mini
// stream, then each regular stream in the map's order. Streams under 4096
// bytes live in the mini stream (64-byte mini sectors). `sectorSize` is 512
// (version 3) or 4096 (version 4). The root's children form a balanced,
// correctly coloured red-black tree, ordered as the format orders names
// (shorter first, then by code unit with ASCII letters upper-cased).
// Names are at most 31 UTF-16 code units; a longer name or another sector
// size throws std::invalid_argument.
#include <cstdint>
#include <map>
#include <string>

namespace velmoran::test {

std::string BuildOleCompoundFile(std::map<std::u16string, std::string> streams, uint32_t sectorSize);

}  // namespace velmoran::test
