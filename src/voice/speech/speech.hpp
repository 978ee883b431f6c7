#pragma once
// Speech settings, keys and the running speech output.

namespace velka::voice {

struct Speech {};

}  // namespace velka::voice
