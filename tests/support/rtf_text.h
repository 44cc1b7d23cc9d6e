#pragma once
// RTF documents for tests and benchmarks: a word-processor header (font and
// colour tables) and paragraphs of words with the control words mail
// clients write (bold, italics, tabs, \'hh and \uN escapes), made from a
// seed, so the same size and seed give the same bytes.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace velmoran::test {

// An RTF text of exactly `size` bytes; it ends with "}" when not empty.
inline std::string RtfText(size_t size, uint32_t seed = 1) {
  static const char* const kWords[] = {
      "the",      "invoice",  "meeting", "schedule", "please", "attached", "report",   "quarter", "regards",  "thanks",
      "customer", "delivery", "order",   "review",   "budget", "project",  "tomorrow", "office",  "question", "answer",
      "update",   "contract", "team",    "price",    "and",    "of",       "to",       "for",     "with",     "on",
      "we",       "you",      "is",      "are",      "will",   "be",       "this",     "that",    "from",     "at"};
  static const char* const kMarks[] = {"\\b ",  "\\b0 ",    "\\i ",      "\\i0 ", "\\tab ",
                                       "\\'e9", "\\u8364?", "\\par\r\n", ", ",    ". "};
  std::mt19937 random(seed);
  std::string text =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
      "{\\f1\\froman\\fcharset0 Times New Roman;}}\r\n{\\colortbl ;\\red0\\green0\\blue255;}\r\n"
      "\\viewkind4\\uc1\\pard\\f0\\fs20 ";
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    text += random() % 4 ? " " : kMarks[random() % std::size(kMarks)];
  }
  text.resize(size);
  if (size) text.back() = '}';
  return text;
}

}  // namespace velmoran::test
