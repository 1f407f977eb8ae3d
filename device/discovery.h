// Discovery of the controller's USB interface: what the last listing found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The name shown for a description: the two-character interface suffix dropped, unless the
// description is five characters or shorter.
std::string ShownDeviceName(const std::string& description);
