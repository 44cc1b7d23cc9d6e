#pragma once
// A signature set the size and kinds of a real one, for benchmarks that
// compare engines on it (the libclamav engine module and clamd load the same
// files): made at bench time from a fixed seed, so every run gets the same
// set, in a folder of libclamav database files:
//   bench-hashes.hdb   MD5 hashes with sizes,
//   bench-hashes.hsb   SHA-256 hashes with sizes (each the digest of random
//                      bytes, its size drawn log-uniform from 512 bytes to
//                      8 MB, so that small objects meet sizes that are in the
//                      set and have their hashes taken, as with a real set);
//   bench-bodies.ndb   body patterns of 12 to 40 random bytes, most at any
//                      offset of any file, some for executables, HTML or
//                      normalised text, some with wildcards (??, *, {n-m},
//                      alternatives);
//   bench-logical.ldb  logical signatures of two to four such parts;
// plus the test signatures the benchmark's infected objects need (copies of
// the files given). Nothing in the set matches a clean object the
// benchmarks send: the patterns are random bytes.
#include <cstddef>
#include <string>
#include <vector>

namespace velmoran::bench {

struct SignatureCounts {
  size_t md5 = 200000;
  size_t sha256 = 100000;
  size_t bodies = 30000;
  size_t logical = 3000;
};

struct SignatureSet {
  std::vector<std::string> files;  // every database file of the set
  SignatureCounts counts;
  size_t bytes = 0;  // their total size
  // "200,000 MD5 and 100,000 SHA-256 hashes, 30,000 body patterns, ..."
  std::string Describe() const;
};

// Writes the set into `folder` (made when missing) with copies of `keep`
// (the test signatures); false with a reason in `why`.
bool MakeSignatureSet(const std::string& folder, const std::vector<std::string>& keep, const SignatureCounts& counts,
                      SignatureSet& set, std::string& why);

}  // namespace velmoran::bench
