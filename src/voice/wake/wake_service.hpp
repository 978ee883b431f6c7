#pragma once
// The wake-word service and its state.

namespace velka::voice {

struct WakeService {};

}  // namespace velka::voice
