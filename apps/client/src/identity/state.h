// The unlocked identity of this process, or nothing, behind its own mutex.
#pragma once

#include <memory>

#include "identity/identity.h"
#include "util/guarded.h"

namespace tarnwick::identity {

// Holds no identity until an identity command fills it. A lock error is
// reported as the bare `kPoisonedLock` text.
using IdentityState = Guarded<std::unique_ptr<Identity>>;

}  // namespace tarnwick::identity
