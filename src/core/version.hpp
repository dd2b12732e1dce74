// The program's version: one number, set once in the build (the project
// version of CMakeLists.txt), read everywhere from here.
#pragma once

#ifndef BRINDLEX_VERSION
#error "BRINDLEX_VERSION is set by the build"
#endif

namespace brindlex {

inline constexpr const char* kAppVersion = BRINDLEX_VERSION;

}  // namespace brindlex
