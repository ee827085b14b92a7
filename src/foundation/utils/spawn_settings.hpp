#pragma once

#include <spawn.h>

namespace lumora::utils {

// The file actions and attributes of one posix_spawn call, released
// whatever path leaves the caller. Set the matching flag once each is
// initialised.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;

  SpawnSettings() = default;
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace lumora::utils
