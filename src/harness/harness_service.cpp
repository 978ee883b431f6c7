#include "harness/harness_service.hpp"

namespace velka::harness {

// No harness processes exist before the harness bridge arrives.
void harness_stop_all(HarnessService&) {}

}  // namespace velka::harness
