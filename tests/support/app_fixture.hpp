// The whole program in-process for tests: the state that start-up builds and
// the command table with every subsystem's handlers, behind the headless
// shell (see command_fixture.hpp for what a fixture offers).
#pragma once

#include "command_fixture.hpp"

namespace brindlex::test {

class AppFixture : public CommandFixture {
public:
    AppFixture();
};

}  // namespace brindlex::test
