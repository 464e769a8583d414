#pragma once

#include <cstdint>
#include <string>

// The size text of the medium list: binary steps with decimal unit names ("931.513 GB"), as many
// decimals as the unit's index.
std::string FormatSize(std::int64_t bytes);

// A size to take in at a glance, as a warning names it: the same steps and unit names with two
// decimals ("1.82 TB"), whole bytes without any.
std::string FormatSizeRounded(std::int64_t bytes);
