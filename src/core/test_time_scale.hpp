#pragma once

namespace core {

// The factor by which tests shorten the relay's time limits (SENDMSG_TEST_INBOUND_TIME_SCALE, a
// positive number); 1 when unset or unreadable. Read once.
double testTimeScale();

}  // namespace core
