#pragma once
// The drive context behind its volume interface: VolumeFixture lives with the
// other drive-context fixtures in context_support.hpp.

#include "mount/tests/fs_context/context_support.hpp"
