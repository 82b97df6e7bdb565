#pragma once

#include <string_view>

namespace server {

// Counts an alert that never reached its route's handler (its body was too large to read) as
// received with a params error, as its log line says.
void countUndecodedAlert(std::string_view target);

}  // namespace server
