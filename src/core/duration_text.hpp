#pragma once

#include <chrono>
#include <string>

namespace core {

// A time limit as error texts name it: "5 s", or "4500 ms" when not whole seconds.
std::string durationText(std::chrono::milliseconds time);

}  // namespace core
