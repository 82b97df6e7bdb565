#pragma once

namespace server {

// Whether the main listener takes new connections, as "/-/ready" reports it: set when it starts
// accepting, cleared when it stops (a drain on the way out).
void setAccepting(bool accepting);
bool accepting();

}  // namespace server
