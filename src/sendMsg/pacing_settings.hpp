#pragma once

#include "chat/pacer.hpp"
#include "core/expected.hpp"
#include "sendMsg/properties.hpp"

namespace sendMsg {

// The pacer's settings from the properties (every key optional; see the README):
//   pacingWait (seconds an alert may wait for its robot's budget, 1 to 40), pacingRobotAlerts
//   and pacingRobotBytes (what may wait per robot), pacingAlerts and pacingBytes (in all),
//   pacingShare (this relay's share of each budget, above 0 and at most 1), and per service
//   pacingDingtalk, pacingWechatRobot, pacingFeishu, pacingWechatApp (windows, "20/60" or
//   "5/1,100/60": messages per seconds) with their pause after a rate-limit answer,
//   pacingDingtalkPause and so on (seconds).
// A bad value fails, naming the key and the value. `testTimeScale` (tests only; 1 in service)
// divides the services' windows and pauses.
core::Expected<chat::PaceSettings> paceSettings(const Properties& properties, double testTimeScale);

}  // namespace sendMsg
