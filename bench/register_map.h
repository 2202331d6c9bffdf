// The registers and flash regions the bench serves. Where the numbers are
// the device's, they are named once, on the device side of the station
// (station/device/register_map.h, station/device/flash_map.h), and the
// bench's modules use those names.
#pragma once
#include "station/device/flash_map.h"
#include "station/device/register_map.h"
