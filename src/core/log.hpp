#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace core {

// "YYYY/MM/DD HH:MM:SS op1 op2 ...\n" in local time. Operands are written as they are,
// their own line feeds included.
std::string formatLogLine(std::initializer_list<std::string_view> operands);

// Writes one log line to standard error in a single write under a process-wide lock, so
// lines of concurrent requests never interleave.
void logLine(std::initializer_list<std::string_view> operands);

}  // namespace core
