#include "foundation/program/verbs.h"

#include <cstdio>

#include "foundation/svc/service_install.h"

namespace velmoran::program {

namespace {

bool IsSeparator(char c) { return c == '-' || c == '/'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithName(std::string_view piece, std::string_view name) {
  if (piece.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (Lower(piece[i]) != Lower(name[i])) return false;
  return true;
}

OptionPiece Named(std::string_view raw, std::span<const OptionRow> rows, TrimSet trim) {
  std::string piece;
  if (!raw.empty()) {
    piece.assign(1, raw[0]);
    piece += Trimmed(raw.substr(1), trim);
  }
  OptionPiece out;
  for (const OptionRow& row : rows) {
    if (!row.name.empty() && StartsWithName(piece, row.name)) {
      out.code = row.code;
      out.value = piece.substr(row.name.size());
      break;
    }
  }
  return out;
}

// The text with its "%s" (if any) replaced by the service name.
void Print(const char* text, const char* serviceName) {
  if (text == nullptr) return;
  std::string out = text;
  if (const size_t at = out.find("%s"); at != std::string::npos)
    out.replace(at, 2, serviceName != nullptr ? serviceName : "");
  std::fputs(out.c_str(), stdout);
}

}  // namespace

std::vector<OptionPiece> ParseOptionPieces(std::string_view text, std::span<const OptionRow> rows,
                                           const OptionSyntax& syntax) {
  std::vector<OptionPiece> pieces;
  size_t at = 0;
  bool leading = true;
  while (at <= text.size()) {
    size_t next = at;
    while (next < text.size() && !IsSeparator(text[next])) ++next;
    const std::string_view raw = text.substr(at, next - at);
    const bool counts = leading ? syntax.leadingPieceCounts : true;
    if (counts && !(raw.empty() && syntax.emptyPiecesSkipped)) pieces.push_back(Named(raw, rows, syntax.trim));
    leading = false;
    if (next >= text.size()) break;
    at = next + 1;
  }
  return pieces;
}

bool RunServiceVerb(int code, const ServiceVerbTexts& texts, const char* account, const char* password) {
  if (code == kInstallOption) {
    const bool done = install_nt_service(texts.serviceName, texts.displayName, texts.dependencies, account, password);
    Print(done ? texts.installed : texts.installFailed, texts.serviceName);
    return done;
  }
  if (code == kRemoveOption) {
    const bool done = remove_nt_service(texts.serviceName);
    Print(done ? texts.removed : texts.removeFailed, texts.serviceName);
    return done;
  }
  return false;
}

}  // namespace velmoran::program
