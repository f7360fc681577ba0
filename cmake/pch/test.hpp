// Headers precompiled for every test, beside those of lib.hpp.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
