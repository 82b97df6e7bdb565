#pragma once

namespace core {

// The factor by which tests shorten the relay's time limits (SENDMSG_TEST_INBOUND_TIME_SCALE, a
// positive number); 1 when unset or unreadable. Read once.
double testTimeScale();

// The factor by which tests divide the chat services' windows and pauses that pacing keeps to
// (SENDMSG_TEST_PACING_TIME_SCALE), so that a storm runs in seconds; 1 when unset or unreadable.
double testPacingTimeScale();

}  // namespace core
