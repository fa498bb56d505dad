/*
 * Registers a googletest global environment that holds a TempMachine for the whole run and starts
 * the X1Socket window thread once that machine exists.
 */
#include "MachineEnvironment.h"

#include "TempMachine.h"
#include "X1SocketWindowThread.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        machine = std::make_unique<TempMachine>();
        StartX1SocketWindowThread();
    }
    std::unique_ptr<TempMachine> machine;
};

} // namespace

bool UseProgramMachine()
{
    // The static's initializer runs on the first call only; the comma expression discards the
    // returned pointer and yields true. Googletest owns and deletes the environment.
    static const bool registered = (::testing::AddGlobalTestEnvironment(new MachineEnvironment), true);
    return registered;
}
