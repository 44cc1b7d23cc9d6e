#pragma once
// Localised texts that a process loads by number once at start-up and keeps
// for its lifetime (the warning templates fall back on them when a value is
// missing). They come from the language module registered for the process
// (lang.h).
//
// Contract: NvLoadLocalisedTexts runs during start-up, before any reader;
// afterwards the table is only read, so readers take no lock. Texts are
// UTF-8.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

// Inclusive ranges of text numbers.
using NvTextRange = std::pair<uint32_t, uint32_t>;

// The texts the protection service loads: 1001 to 1018 and 1110 to 1114,
// without 1012, which the language module does not have.
inline constexpr std::initializer_list<NvTextRange> kServiceTextRanges = {
    {1001, 1011}, {1013, 1018}, {1110, 1114}};

// Loads every text of the ranges, replacing what an earlier call loaded;
// false (and nothing kept) when one of them is missing.
bool NvLoadLocalisedTexts(std::initializer_list<NvTextRange> ranges);
// The loaded text, empty when it was not loaded.
const std::string& NvLocalisedText(uint32_t id);
