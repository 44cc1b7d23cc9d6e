#pragma once
// The entry point every fuzz target defines. libFuzzer calls it once per
// input; without libFuzzer the replay driver (fuzzdriver/driver.cpp) calls it
// for each corpus file, then once with no input.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
