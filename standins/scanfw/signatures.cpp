#include "standins/scanfw/signatures.h"

#include <clamav.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "standins/scanfw/engine_dirs.h"

namespace scanfw {

std::string StandardTestFile() {
  // Kept in pieces so no source or object file holds the whole string.
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-";
  s += "ANTIVIRUS-TEST-";
  s += "FILE!$H+H*";
  return s;
}

// The patterns are kept in pieces too, so that this file does not match.
std::string TextTestPattern() { return std::string("VELMORAN-") + "DUOVEX-TEST-PATTERN"; }

std::string HexTestPattern(size_t gap) { return std::string("VL") + "MR" + std::string(gap, '.') + "DV" + "X!"; }

std::string GreywareTestPattern() { return std::string("VELMORAN-") + "DUOVEX-GREYWARE-PATTERN"; }

std::string HashSignature(const std::string& content, const std::string& name) {
  cl_initialize_crypto();
  unsigned char digest[MD5_HASH_SIZE];
  unsigned int len = sizeof(digest);
  std::string hex;
  if (!cl_hash_data("md5", content.data(), content.size(), digest, &len)) return hex;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", digest[i]);
    hex += buf;
  }
  return hex + ":" + std::to_string(content.size()) + ":" + name;
}

namespace {

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Writes `text` as `name` in `dir`, through a temporary file.
bool WriteInto(const std::string& dir, const char* name, const std::string& text, std::string* error) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      if (error) *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot rename " + tmp;
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool MakeDirectory(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && error) *error = "cannot make " + dir + ": " + ec.message();
  return !ec;
}

}  // namespace

std::string TestRules() {
  std::string text =
      "// Velmoran's own rules for the Duovex engine: the standard anti-virus test\n"
      "// file and harmless test patterns. Written at build time.\n\n";
  text += "rule Velmoran_Test_File {\n  meta:\n    name = \"" + std::string(kTestFileDetection) +
          "\"\n  strings:\n    $file = { " + HexBytes(StandardTestFile()) +
          " }\n  condition:\n    $file at 0 and filesize <= 128\n}\n\n";
  text += "rule Velmoran_Test_Pattern_Text {\n  meta:\n    name = \"" + std::string(kTextPatternDetection) +
          "\"\n  strings:\n    $text = \"" + TextTestPattern() +
          "\" ascii wide nocase\n  condition:\n    $text\n}\n\n";
  const std::string hex = HexTestPattern(0);
  text += "rule Velmoran_Test_Pattern_Hex {\n  meta:\n    name = \"" + std::string(kHexPatternDetection) +
          "\"\n  strings:\n    $bytes = { " + HexBytes(hex.substr(0, 4)) + " [2-8] " + HexBytes(hex.substr(4)) +
          " }\n  condition:\n    $bytes\n}\n\n";
  text += "rule Velmoran_Test_Pattern_Greyware {\n  meta:\n    name = \"" + std::string(kGreywarePatternDetection) +
          "\"\n    greyware = true\n  strings:\n    $grey = \"" + GreywareTestPattern() +
          "\"\n  condition:\n    $grey\n}\n";
  return text;
}

bool WriteTestDatabaseFile(const std::string& dir, const std::string& testBinary, std::string* error) {
  std::string text = HashSignature(StandardTestFile(), kTestFileDetection) + "\n";
  if (!testBinary.empty()) {
    std::ifstream in(testBinary, std::ios::binary);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!content.empty()) text += HashSignature(content, kTestBinaryDetection) + "\n";
    }
  }
  return WriteInto(dir, kTestDatabaseName, text, error);
}

bool WriteTestDatabase(const std::string& programDir, const std::string& testBinary, std::string* error) {
  const std::string dir = DatabaseDirectory(programDir, kClamavEngineId);
  return MakeDirectory(dir, error) && WriteTestDatabaseFile(dir, testBinary, error);
}

bool WriteTestRulesFile(const std::string& dir, std::string* error) {
  return WriteInto(dir, kTestRulesName, TestRules(), error);
}

bool WriteTestRules(const std::string& programDir, std::string* error) {
  const std::string dir = DatabaseDirectory(programDir, kYaraEngineId);
  return MakeDirectory(dir, error) && WriteTestRulesFile(dir, error);
}

}  // namespace scanfw
