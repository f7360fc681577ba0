#pragma once
// The persistent native channel and its phase record (see channel/channel.hpp
// and channel/state.hpp).

#include "zoredidaruv/src/debugger/server/channel/channel.hpp"
#include "zoredidaruv/src/debugger/server/channel/state.hpp"
