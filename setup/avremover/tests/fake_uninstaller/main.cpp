// An uninstaller of the tests' own. Each run appends one line to the file
// named by VELMORAN_UNINSTALL_RECORD: its process id, then its arguments
// (the program's own name included), separated by '|'. The run's exit code
// is the n-th entry of VELMORAN_UNINSTALL_EXITS ("0,3,hang"; n counts the
// lines recorded so far; missing entries exit with 0); "hang" waits until
// it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* record = std::getenv("VELMORAN_UNINSTALL_RECORD");
  if (record == nullptr) return 2;
  size_t runs = 0;
  {
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) ++runs;
  }
  {
    std::ofstream out(record, std::ios::app);
    out << getpid();
    for (int i = 0; i < argc; ++i) out << "|" << argv[i];
    out << "\n";
  }
  std::vector<std::string> exits;
  if (const char* e = std::getenv("VELMORAN_UNINSTALL_EXITS")) {
    std::stringstream in(e);
    std::string item;
    while (std::getline(in, item, ',')) exits.push_back(item);
  }
  std::string mine = runs < exits.size() ? exits[runs] : "0";
  if (mine == "hang")
    for (;;) pause();
  return std::atoi(mine.c_str());
}
