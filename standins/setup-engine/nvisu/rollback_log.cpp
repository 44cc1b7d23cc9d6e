#include "standins/setup-engine/nvisu/rollback_log.h"

namespace velmoran::setup_engine {

std::string FormatRecord(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    for (char c : fields[i]) {
      if (c == '\t')
        line += "\\t";
      else if (c == '\n')
        line += "\\n";
      else if (c == '\\')
        line += "\\\\";
      else
        line += c;
    }
  }
  return line + "\n";
}

RollbackLog ParseRollbackLog(std::string_view text) {
  RollbackLog log;
  if (text.size() > kMaxRollbackBytes) return log;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    RollbackRecord r;
    std::string field;
    bool bad = false;
    for (size_t i = 0; i < line.size() && !bad; ++i) {
      char c = line[i];
      if (c == '\t') {
        r.fields.push_back(std::move(field));
        field.clear();
        bad = r.fields.size() >= kMaxRecordFields;
      } else if (c == '\\') {
        if (i + 1 >= line.size()) {
          bad = true;
          break;
        }
        char n = line[++i];
        if (n == 't')
          field += '\t';
        else if (n == 'n')
          field += '\n';
        else if (n == '\\')
          field += '\\';
        else
          bad = true;
      } else {
        field += c;
      }
    }
    if (!bad) r.fields.push_back(std::move(field));
    if (first) {
      first = false;
      log.valid = !bad && r.fields.size() == 2 && r.fields[0] == kRollbackMagic && r.fields[1] == "1";
      if (!log.valid) return log;
      continue;
    }
    if (bad || r.fields.empty() || r.fields[0].empty()) {
      ++log.skipped;
      continue;
    }
    log.records.push_back(std::move(r));
  }
  return log;
}

}  // namespace velmoran::setup_engine
