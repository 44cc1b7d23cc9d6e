#include "bench/support/signature_set.h"

#include <clamav.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace velmoran::bench {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSeed = 20261217;

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

std::string RandomHex(std::mt19937_64& random, size_t bytes) {
  std::vector<unsigned char> b(bytes);
  for (unsigned char& c : b) c = static_cast<unsigned char>(random());
  return Hex(b.data(), b.size());
}

size_t Between(std::mt19937_64& random, size_t low, size_t high) { return low + random() % (high - low + 1); }

// "<digest>:<size>:<name>" for `count` digests of random bytes.
bool WriteHashes(const fs::path& file, const char* algorithm, size_t digestBytes, const char* name, size_t count,
                 std::mt19937_64& random) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::uniform_real_distribution<double> logSize(std::log(512.0), std::log(8.0 * 1024 * 1024));
  unsigned char content[64], digest[64];
  for (size_t i = 0; i < count; ++i) {
    for (unsigned char& c : content) c = static_cast<unsigned char>(random());
    unsigned int length = sizeof(digest);
    if (!cl_hash_data(algorithm, content, sizeof(content), digest, &length) || length != digestBytes) return false;
    out << Hex(digest, length) << ':' << static_cast<uint64_t>(std::exp(logSize(random))) << ':' << name << '-' << i
        << '\n';
  }
  return static_cast<bool>(out.flush());
}

// A body pattern: plain, or two parts joined by one kind of wildcard.
std::string Pattern(std::mt19937_64& random, size_t kind) {
  switch (kind % 10) {
    case 6: return RandomHex(random, Between(random, 6, 16)) + "??" + RandomHex(random, Between(random, 6, 16));
    case 7:
      return RandomHex(random, Between(random, 6, 16)) + "{" + std::to_string(Between(random, 1, 8)) + "-" +
             std::to_string(Between(random, 9, 32)) + "}" + RandomHex(random, Between(random, 6, 16));
    case 8: return RandomHex(random, Between(random, 6, 16)) + "*" + RandomHex(random, Between(random, 6, 16));
    case 9:
      return RandomHex(random, Between(random, 6, 16)) + "(" + RandomHex(random, 1) + "|" + RandomHex(random, 1) +
             "|" + RandomHex(random, 1) + ")" + RandomHex(random, Between(random, 6, 16));
    default: return RandomHex(random, Between(random, 12, 40));
  }
}

// "<name>:<target>:<offset>:<pattern>": most for any file at any offset,
// some for executables (1), HTML (3) or normalised text (7).
bool WriteBodies(const fs::path& file, size_t count, std::mt19937_64& random) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < count; ++i) {
    const size_t t = i % 20;
    const int target = t < 8 ? 0 : t < 16 ? 1 : t < 18 ? 3 : 7;
    const char* offset = target == 0 && i % 25 == 0 ? "0" : "*";
    out << "Velmoran.Bench.Body-" << i << ':' << target << ':' << offset << ':' << Pattern(random, i) << '\n';
  }
  return static_cast<bool>(out.flush());
}

// "<name>;Engine:51-255,Target:<t>;<expression>;<part>;...": two to four
// parts.
bool WriteLogical(const fs::path& file, size_t count, std::mt19937_64& random) {
  static const char* const kExpressions[] = {"0&1", "(0|1)&2", "0&(1|2)&3"};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < count; ++i) {
    const size_t shape = i % 3;
    out << "Velmoran.Bench.Logical-" << i << ";Engine:51-255,Target:" << (i % 4 == 0 ? 1 : 0) << ';'
        << kExpressions[shape];
    for (size_t p = 0; p < shape + 2; ++p) out << ';' << Pattern(random, p == 0 ? 0 : random() % 10);
    out << '\n';
  }
  return static_cast<bool>(out.flush());
}

std::string Thousands(size_t n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

}  // namespace

std::string SignatureSet::Describe() const {
  char size[32];
  std::snprintf(size, sizeof(size), "%.1f MB", static_cast<double>(bytes) / 1e6);
  return Thousands(counts.md5) + " MD5 and " + Thousands(counts.sha256) + " SHA-256 hashes, " +
         Thousands(counts.bodies) + " body patterns (four in ten with a wildcard), " + Thousands(counts.logical) +
         " logical signatures, from seed " + std::to_string(kSeed) + ", plus the test signatures; " +
         std::to_string(files.size()) + " files, " + size;
}

bool MakeSignatureSet(const std::string& folder, const std::vector<std::string>& keep, const SignatureCounts& counts,
                      SignatureSet& set, std::string& why) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  cl_initialize_crypto();
  std::mt19937_64 random(kSeed);
  const fs::path dir(folder);
  set = {};
  set.counts = counts;
  const bool ok = WriteHashes(dir / "bench-hashes.hdb", "md5", 16, "Velmoran.Bench.Md5", counts.md5, random) &&
                  WriteHashes(dir / "bench-hashes.hsb", "sha256", 32, "Velmoran.Bench.Sha256", counts.sha256, random) &&
                  WriteBodies(dir / "bench-bodies.ndb", counts.bodies, random) &&
                  WriteLogical(dir / "bench-logical.ldb", counts.logical, random);
  if (!ok) {
    why = "cannot write the signature set into " + folder;
    return false;
  }
  for (const char* name : {"bench-hashes.hdb", "bench-hashes.hsb", "bench-bodies.ndb", "bench-logical.ldb"})
    set.files.push_back((dir / name).string());
  for (const std::string& k : keep) {
    const fs::path to = dir / fs::path(k).filename();
    if (!fs::copy_file(k, to, fs::copy_options::overwrite_existing, ec)) {
      why = "cannot copy " + k + " into " + folder;
      return false;
    }
    set.files.push_back(to.string());
  }
  for (const std::string& f : set.files) set.bytes += static_cast<size_t>(fs::file_size(f, ec));
  return true;
}

}  // namespace velmoran::bench
