// For the life of the object the test program counts as installed the way
// it says (platform::this_installation), so that what only an installed
// program writes into the user's desktop (login item, menu entry, icons)
// can be tested; then the program's own answer comes back.
//
//   test::ScopedInstallation installed(platform::Installation::UpdatePackage);
#pragma once

#include "platform/executable.hpp"

namespace brindlex::test {

class ScopedInstallation {
public:
    explicit ScopedInstallation(platform::Installation installation) {
        platform::set_installation_for_tests(installation);
    }
    ~ScopedInstallation() { platform::set_installation_for_tests(std::nullopt); }

    ScopedInstallation(const ScopedInstallation&) = delete;
    ScopedInstallation& operator=(const ScopedInstallation&) = delete;
};

}  // namespace brindlex::test
