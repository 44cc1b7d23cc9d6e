#pragma once
// The language part a program lists: the language support, the language of
// the program's product OID and the localised texts it loads at start-up
// (foundation/text/lang.h, foundation/text/loaded_texts.h).
//
// start() loads the language support ("Failed initializing localization
// support" and false when it does not), registers kDefaultLanguage for the
// product OID and loads the texts of the given ranges; when either of these
// fails it traces "init_global_strings() Failed" and, for a program that
// needs its texts, ends the language support and fails; a program that goes
// on without them starts (its texts then fall back). stop() ends the
// language support. Failures are traced as errors (level 1) under the
// program's module.
//
// Threads: start and stop on the program's start-up and shutdown thread,
// before and after every reader of the texts.
#include <initializer_list>

#include "foundation/program/program_parts.h"
#include "foundation/text/loaded_texts.h"

namespace velmoran::program {

struct LanguageOptions {
  const char* traceModule = "";
  const char* productOid = nullptr;
  // Ranges of a global list (kServiceTextRanges and the like), which
  // outlives the part.
  std::initializer_list<NvTextRange> texts;
  // Whether a start without the texts fails.
  bool textsRequired = true;
};

class LanguagePart : public Part {
 public:
  explicit LanguagePart(const LanguageOptions& options) : Part("language"), m_options(options) {}
  bool start() override;
  void stop() override;

 private:
  LanguageOptions m_options;
};

}  // namespace velmoran::program
