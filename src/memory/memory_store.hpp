#pragma once
// The memory.sqlite connection under a lock.

namespace velka::memory {

struct MemoryStore {};

}  // namespace velka::memory
