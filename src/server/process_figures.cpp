/*
 * Reads this process's figures from Linux's /proc and converts the kernel's ticks and pages to
 * seconds and bytes. readProcessFigures combines the stat line, the boot time and the descriptor
 * directory, and returns nothing if one of these three fails.
 */
#include "server/process_figures.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace server {
namespace {

// Reads to the end of the stream instead of asking for a size first, since /proc files report a
// size of 0.
std::optional<std::string> readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The whole text must be one unsigned decimal number: empty text, "12a", "-1" and a value past 64
// bits all give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The "btime" line of /proc/stat: when the system booted, in seconds since the epoch.
std::optional<std::uint64_t> bootTime() {
  std::optional<std::string> stat = readFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 7 below is the length of this
  // search text.
  std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + 7;
  // On a last line without a newline this is npos, and substr then stops at the end of the text.
  std::size_t end = stat->find('\n', start);
  return number(std::string_view(*stat).substr(start, end - start));
}

// Entries of /proc/self/fd, less the one that reading the directory opened.
std::optional<std::int64_t> openDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return std::nullopt;
  std::int64_t entries = 0;
  while (dirent* entry = readdir(directory)) {
    // Skips "." and "..".
    if (entry->d_name[0] != '.') ++entries;
  }
  closedir(directory);
  return entries - 1;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
  // Searches from the right because the command may itself contain ')': in "7 (a) b) S 1" the
  // fields start at S.
  std::size_t commandEnd = line.rfind(')');
  if (commandEnd == std::string_view::npos) return std::nullopt;
  // Fields from the third (the state) on, separated by single spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(commandEnd + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Positions count from 1 over the full line, and fields starts at the third, so field(14) reads
  // fields[11].
  auto field = [&fields](std::size_t position) -> std::optional<std::uint64_t> {
    if (position - 3 >= fields.size()) return std::nullopt;
    return number(fields[position - 3]);
  };
  auto user = field(14), system = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!user || !system || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*user, *system, *start, *vsize, *rss};
}

std::optional<ProcessFigures> readProcessFigures() {
  std::optional<std::string> line = readFile("/proc/self/stat");
  if (!line) return std::nullopt;
  std::optional<ProcStat> stat = parseProcStat(*line);
  std::optional<std::uint64_t> booted = bootTime();
  std::optional<std::int64_t> openFds = openDescriptors();
  if (!stat || !booted || !openFds) return std::nullopt;
  double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  ProcessFigures figures;
  // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds.
  figures.cpuSeconds = static_cast<double>(stat->userTicks + stat->systemTicks) / ticksPerSecond;
  // Start ticks count from boot, so the boot time is added to reach epoch seconds.
  figures.startTimeSeconds =
      static_cast<double>(*booted) + static_cast<double>(stat->startTicks) / ticksPerSecond;
  figures.residentBytes = static_cast<std::int64_t>(stat->residentPages) * sysconf(_SC_PAGESIZE);
  figures.virtualBytes = static_cast<std::int64_t>(stat->virtualBytes);
  figures.openFds = *openFds;
  // The soft limit; an unlimited one becomes the largest signed value, as a plain cast could turn
  // it negative.
  figures.maxFds =
      files.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<std::int64_t>(files.rlim_cur);
  return figures;
}

}  // namespace server
