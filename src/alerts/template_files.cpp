/*
 * Loads the mustache templates of a folder into a TemplateSet. Each regular file ending in
 * .mustache is read and named after its stem, cpu.mustache giving cpu, and all are then compiled
 * together; a failure to read or compile fails the whole load.
 */
#include "alerts/template_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace alerts {
namespace {

constexpr std::size_t kMaxTemplates = 1000;

core::Expected<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // One byte more than the limit, so an oversized file comes back longer than kMaxTemplateBytes
    // and not quietly cut to it.
    text.resize(kMaxTemplateBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A file shorter than the buffer ends the read with both fail and eof set, which is fine; a
  // failed open sets no eof.
  if (!in && !in.eof()) return core::Error{path.string() + ": cannot be read"};
  return text;
}

}  // namespace

core::Expected<TemplateSet> loadTemplates(const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that does not exist means no templates, not an error.
  if (!std::filesystem::exists(folder, error)) return TemplateSet();
  std::vector<TemplateFile> files;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return core::Error{folder.string() + ": " + error.message()};
  for (const auto& entry : entries) {
    if (entry.path().extension() != ".mustache" || !entry.is_regular_file(error)) continue;
    if (files.size() == kMaxTemplates) {
      return core::Error{folder.string() + ": more than " + std::to_string(kMaxTemplates) +
                         " templates"};
    }
    core::Expected<std::string> text = readFile(entry.path());
    if (!text) return text.error();
    files.push_back({entry.path().stem().string(), std::move(*text)});
  }
  core::Expected<TemplateSet> set = TemplateSet::compile(std::move(files));
  if (!set) return core::Error{(folder / "").string() + set.error().text};
  return set;
}

}  // namespace alerts
