#pragma once
// Case-insensitive text comparison and LIKE matching for the embedded back
// end, the way the quarantine database's collation (case-insensitive,
// accent-sensitive) compares: code points after Unicode simple case folding.
// Texts are UTF-8; a byte that starts no valid sequence compares as itself.
#include <string_view>

namespace plat::sqldb {

// <0, 0 or >0.
int CompareFolded(std::string_view a, std::string_view b);

// SQL LIKE: "%" matches any run of characters, "_" one character; `escape`
// (0 for none) makes the next pattern character literal. Case-insensitive
// as above. Time is bounded by the product of the two lengths.
bool LikeMatch(std::string_view value, std::string_view pattern, char32_t escape);

}  // namespace plat::sqldb
