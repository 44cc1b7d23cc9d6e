// A program for the runner's tests: writes the time it started (seconds
// since 1970) and its arguments, one per line, to "argv.txt" in its working
// directory (written whole, then renamed into place).
#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  std::string text = std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  std::FILE* f = std::fopen("argv.txt.tmp", "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return 1;
  return std::rename("argv.txt.tmp", "argv.txt") == 0 ? 0 : 1;
}
