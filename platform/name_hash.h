#pragma once
// A 64-bit FNV-1a hash of a name, for short, stable names derived from
// longer ones (shared-memory objects, lock files, service records, scratch
// folders). Not a defence against chosen collisions: callers check what they
// open, and only use the hash to keep names apart and bounded.
#include <cstdint>
#include <string_view>

namespace plat {

inline constexpr uint64_t kNameHashSeed = 1469598103934665603ull;

// Hashes `name` on from `seed` (another hash, to chain two names).
constexpr uint64_t NameHash(std::string_view name, uint64_t seed = kNameHashSeed) {
  uint64_t h = seed;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace plat
