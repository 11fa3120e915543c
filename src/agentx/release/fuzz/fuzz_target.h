// Shared by the fuzz targets: the libFuzzer entry point each defines, and
// the seed inputs each offers to the built-in mutation driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Starting inputs for the driver (libFuzzer takes a corpus directory instead).
std::vector<std::string> FuzzSeeds();
// Byte strings worth splicing into inputs.
std::vector<std::string> FuzzDictionary();
