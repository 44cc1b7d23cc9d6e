#include "standins/scanfw/signatures.h"

#include <clamav.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace scanfw {

std::string StandardTestFile() {
  // Kept in pieces so no source or object file holds the whole string.
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-";
  s += "ANTIVIRUS-TEST-";
  s += "FILE!$H+H*";
  return s;
}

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

bool WriteTestDatabase(const std::string& dir, const std::string& testBinary, std::string* error) {
  std::string text = HashSignature(StandardTestFile(), kTestFileDetection) + "\n";
  if (!testBinary.empty()) {
    std::ifstream in(testBinary, std::ios::binary);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!content.empty()) text += HashSignature(content, kTestBinaryDetection) + "\n";
    }
  }
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kTestDatabaseName;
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

}  // namespace scanfw
