// A temporary HOME with its XDG folders (data, config, cache, runtime), set in the
// environment for the life of the object.
#pragma once

#include <filesystem>

#include "core/fs.hpp"
#include "scoped_env.hpp"

namespace brindlex::test {

class TestHome {
public:
    TestHome()
        : dir_("brindlex-home"),
          home_("HOME", dir_.path().string()),
          data_("XDG_DATA_HOME", (dir_.path() / ".local" / "share").string()),
          config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
          cache_("XDG_CACHE_HOME", (dir_.path() / ".cache").string()),
          runtime_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()) {
        std::filesystem::create_directories(dir_.path() / "run");
    }
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path data_home() const { return home() / ".local" / "share"; }
    std::filesystem::path config_home() const { return home() / ".config"; }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv data_;
    ScopedEnv config_;
    ScopedEnv cache_;
    ScopedEnv runtime_;
};

}  // namespace brindlex::test
