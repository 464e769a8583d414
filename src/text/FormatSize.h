#pragma once

#include <cstdint>
#include <string>

// The size text of the medium list: binary steps with decimal unit names ("931.513 GB"), as many
// decimals as the unit's index.
std::string FormatSize(std::int64_t bytes);
