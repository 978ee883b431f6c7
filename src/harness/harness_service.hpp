#pragma once
// The harness.sqlite connection under a lock, the running harness runs and
// the kept-warm processes.

namespace velka::harness {

struct HarnessService {};

}  // namespace velka::harness
