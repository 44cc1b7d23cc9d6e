#include "scan-server/scan/option_words.h"

namespace nvavsd {

namespace {

bool OptionWordsIsBlank(char c) { return c == ' ' || c == '\t'; }

// One pass over the text. With argv and chars null it only counts; otherwise
// it stores each word's pointer and characters. The empty program-name word
// comes first.
void Split(const char* text, char** argv, char* chars, int& numArgs, size_t& numChars) {
  numArgs = 0;
  numChars = 0;
  auto put = [&](char c) {
    if (chars) chars[numChars] = c;
    ++numChars;
  };
  auto startWord = [&]() {
    if (argv) argv[numArgs] = chars + numChars;
    ++numArgs;
  };

  startWord();
  put('\0');

  const char* p = text;
  for (;;) {
    while (OptionWordsIsBlank(*p)) ++p;
    if (*p == '\0') break;
    startWord();
    bool quoted = false;
    for (;;) {
      size_t slashes = 0;
      while (*p == '\\') {
        ++p;
        ++slashes;
      }
      if (*p == '"') {
        for (size_t i = 0; i < slashes / 2; ++i) put('\\');
        if (slashes % 2 == 1) {
          put('"');  // an escaped quote is a plain character
          ++p;
          continue;
        }
        if (quoted && p[1] == '"') {
          // Two quotes inside quotes: one literal quote, quoting ends.
          put('"');
          p += 2;
          quoted = false;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      for (size_t i = 0; i < slashes; ++i) put('\\');
      if (*p == '\0' || (!quoted && OptionWordsIsBlank(*p))) break;
      put(*p);
      ++p;
    }
    put('\0');
  }
}

}  // namespace

OptionWords::OptionWords(const char* text) {
  if (!text) text = "";
  int numArgs = 0;
  size_t numChars = 0;
  Split(text, nullptr, nullptr, numArgs, numChars);

  const size_t pointerBytes = sizeof(char*) * (static_cast<size_t>(numArgs) + 1);
  m_buffer.reset(new unsigned char[pointerBytes + numChars]);
  m_argv = reinterpret_cast<char**>(m_buffer.get());
  char* chars = reinterpret_cast<char*>(m_buffer.get() + pointerBytes);
  Split(text, m_argv, chars, m_argc, m_chars);
  m_argv[m_argc] = nullptr;
}

}  // namespace nvavsd
