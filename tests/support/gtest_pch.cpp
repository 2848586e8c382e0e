// SPDX-License-Identifier: MIT
// Carries the precompiled GoogleTest header that every test program reuses (tests/CMakeLists.txt).
#include <gtest/gtest.h>
