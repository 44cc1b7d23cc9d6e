#pragma once
// Cuts an option string into words the way a Windows program cuts its
// command line, for the option parser. The first entry is an empty word in
// the place of a program name, so the string's first word is entry 1.
#include <cstddef>
#include <memory>

namespace nvavsd {

class OptionWords {
 public:
  // Splits the text in two passes: one counts the words and characters, the
  // other fills one buffer with the word pointers and their characters.
  explicit OptionWords(const char* text);
  OptionWords(const OptionWords&) = delete;
  OptionWords& operator=(const OptionWords&) = delete;

  int argc() const { return m_argc; }
  // argv()[argc()] is null.
  char* const* argv() const { return m_argv; }
  // Characters stored, each word's terminating NUL included.
  size_t charCount() const { return m_chars; }

 private:
  int m_argc = 0;
  size_t m_chars = 0;
  std::unique_ptr<unsigned char[]> m_buffer;
  char** m_argv = nullptr;
};

}  // namespace nvavsd
