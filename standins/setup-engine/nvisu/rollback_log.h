#pragma once
// The rollback log of the installer support library: what an installation
// made, so that its removal can undo it.
//
// Format: UTF-8 text, one record per line (LF), fields separated by a tab;
// a tab, line feed or backslash inside a field is written "\t", "\n", "\\".
//   "NVISU-ROLLBACK\t1"                      first line
//   "uninstdll\t<name>"                      the uninstall module
//   "custom\t<name>\t<text>"                 a named text (last one counts)
//   "202\tservice\t<name>"                   a service this log created
//   "200\tkey\t<hive>\t<path>"               a registry key this log created
//   "200\tvalue\t<hive>\t<path>\t<name>\t<old>" a value this log set; <old> is
//        "-" when it did not exist, else "<type>:<hex bytes>"
//   "201\tdir\t<path>"                       a folder this log created
//   "201\tfile\t<path>"                      a file this log created
//   "201\tacl\t<path>\t<sid>\t<old>"         an access entry this log set;
//        <old> is "-" or "<mask>:<flags>"
// Reading is bounded (kMaxRollbackBytes, kMaxRecordFields); a line that is
// not a record is skipped and counted. Not thread-safe (one log per
// installation step, driven from one thread).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::setup_engine {

constexpr size_t kMaxRollbackBytes = 4u * 1024u * 1024u;
constexpr size_t kMaxRecordFields = 8;
constexpr const char kRollbackMagic[] = "NVISU-ROLLBACK";

// Item kinds that NVISU_PerformUnInstall removes.
constexpr int kKindRegistry = 200;
constexpr int kKindFiles = 201;
constexpr int kKindServices = 202;

struct RollbackRecord {
  std::vector<std::string> fields;  // fields[0] is the kind or the record name
};

struct RollbackLog {
  std::vector<RollbackRecord> records;
  size_t skipped = 0;  // lines that were not records
  bool valid = false;  // the first line is the magic line
};

// One record as a line (with its LF).
std::string FormatRecord(const std::vector<std::string>& fields);
RollbackLog ParseRollbackLog(std::string_view text);

}  // namespace velmoran::setup_engine
