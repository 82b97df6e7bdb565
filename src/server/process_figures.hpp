#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

// What the process metrics report, read from /proc at each scrape.
struct ProcessFigures {
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  std::int64_t residentBytes = 0;
  std::int64_t virtualBytes = 0;
  std::int64_t openFds = 0;
  std::int64_t maxFds = 0;
};

// Nothing when /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// The fields of a /proc/PID/stat line that the figures use, in clock ticks and pages as the
// kernel gives them. The command name may hold spaces and parentheses.
struct ProcStat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};
std::optional<ProcStat> parseProcStat(std::string_view line);

}  // namespace server
