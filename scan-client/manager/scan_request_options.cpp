#include "scan-client/manager/scan_request_options.h"

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/trace/trace.h"

namespace velmoran::scanclient {

namespace {

namespace table = nvavsd::scan_option;

constexpr const char* kScanRequestOptionsModule = "scanopts";

void Put(std::string& text, const char* name, std::string_view value) {
  if (!text.empty()) text += ' ';
  text += '-';
  text += name;
  text += '=';
  text += value;
}

void PutList(std::string& text, const char* name, const std::string& list) {
  if (list.empty()) return;
  if (!IsQuotableList(list)) {
    NVTRACE(kScanRequestOptionsModule, TRACE_WARNING, 2,
            "The list of -%s holds a quote or a control character: left out\n", name);
    return;
  }
  Put(text, name, "\"" + list + "\"");
}

// The rows the client sends, in the order it sends them.
const std::vector<const table::Row*>& SentRows() {
  static const std::vector<const table::Row*> rows = [] {
    std::vector<const table::Row*> r;
    for (const table::Row& row : table::kRows)
      if (!std::holds_alternative<std::monostate>(row.sent)) r.push_back(&row);
    std::sort(r.begin(), r.end(), [](const table::Row* a, const table::Row* b) { return a->sendOrder < b->sendOrder; });
    return r;
  }();
  return rows;
}

void PutRow(std::string& text, const table::Row& row, const ScanRequestOptions& o) {
  auto number = [&](int32_t v) {
    if (row.noLimit != 0 && v < 1) v = row.noLimit;
    Put(text, row.word, std::to_string(v));
  };
  auto flag = [&](bool on) { Put(text, row.word, on ? "1" : "0"); };
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::monostate>) {
        } else {
          const auto& value = o.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, bool>) {
            flag(value);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            number(value);
          } else if constexpr (std::is_same_v<T, std::string>) {
            PutList(text, row.word, value);
          } else if (value) {
            using E = typename T::value_type;
            if constexpr (std::is_same_v<E, bool>)
              flag(*value);
            else
              number(static_cast<int32_t>(*value));
          }
        }
      },
      row.sent);
}

}  // namespace

bool IsQuotableList(std::string_view list) {
  if (!list.empty() && list.back() == '\\') return false;
  return std::none_of(list.begin(), list.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || ((u < 0x20 || u == 0x7F) && c != '\r' && c != '\n');
  });
}

ScanRequestOptions WholeMailOptions(bool virusHeuristics, bool grayware) {
  ScanRequestOptions o;
  o.virusHeuristics = virusHeuristics;
  o.maxNestedMime = 0;
  o.scanMime = true;
  o.scanArchive = true;
  o.greywareCheck = grayware ? GreywareCheck::kReportAndContinue : GreywareCheck::kOff;
  o.archiveRealTypes = true;
  o.suspectNestedArchive = false;
  o.suspectPasswordArchive = false;
  return o;
}

std::string EncodeScanOptions(const ScanRequestOptions& o) {
  std::string text;
  const bool archives = o.scanArchive.value_or(false);
  for (const table::Row* row : SentRows())
    if (archives || !row->archiveOnly) PutRow(text, *row, o);
  return text;
}

}  // namespace velmoran::scanclient
