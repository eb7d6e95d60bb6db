// The main of the unit and integration test programs: the environment made
// hermetic (hermetic_env.hpp) before GoogleTest starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hermetic/hermetic_env.hpp"

int main(int argc, char** argv) {
    tolvan::testing::make_environment_hermetic();
    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tolvan::testing::remove_hermetic_environment();
    return status;
}
