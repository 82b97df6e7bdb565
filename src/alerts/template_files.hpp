#pragma once

#include <filesystem>

#include "alerts/template_set.hpp"
#include "core/expected.hpp"

namespace alerts {

// Reads and compiles the templates of a folder at start: each NAME.mustache file directly in it
// is the template NAME; other files are not looked at. A folder that does not exist holds no
// templates. The error names the file, and the line where there is one.
core::Expected<TemplateSet> loadTemplates(const std::filesystem::path& folder);

}  // namespace alerts
