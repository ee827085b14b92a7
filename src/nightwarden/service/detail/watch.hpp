#pragma once

#include <deque>
#include <initializer_list>
#include <string>

#include "foundation/base/result.hpp"
#include "foundation/utils/fd.hpp"

// The file watch of the reboot service's worker: saves of one file, a few
// signals, and a wake-up from another thread, taken in the order they come.
namespace lumora::nightwarden::service::detail {

class Watch {
 public:
  struct Event {
    enum class Kind {
      kChange,  // the file was written, or a file was created or moved in under its name
      kSignal,  // one of the subscribed signals arrived (`signal`)
      kWoken,   // Wake was called
      kError,   // the watch reported a problem (`error`); it goes on unless `fatal`
    };
    Kind kind = Kind::kChange;
    int signal = 0;
    Error error;
    bool fatal = false;
  };

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Creates the watcher (an inotify instance and the wake-up descriptor).
  Status Open();
  // Watches `fileName` through its directory, so that the watch follows the
  // name across replacements: a write closed on it, a file created under
  // its name and a file renamed onto it are changes; removing it, renaming
  // it away and changing its attributes are not, nor is anything about
  // other names. Fails when the directory cannot be watched (it does not
  // exist, say).
  Status Monitor(const std::string& fileName);
  // Takes the signals (which every thread of the process must keep blocked)
  // through a descriptor from now on.
  Status Subscribe(std::initializer_list<int> signals);

  // Waits for the next event. Changes of one read come as one.
  Event Next();
  // Makes a waiting or the next Next return kWoken. Safe from any thread
  // and from a stop callback until the Watch is destroyed.
  void Wake();
  // Closes the watcher and the signal descriptor; only Wake may be called
  // afterwards.
  void Close();

 private:
  // Reads the pending inotify events; false when the read failed (queued
  // as an error).
  void ReadChanges();

  foundation::utils::UniqueFd inotify_;
  foundation::utils::UniqueFd signals_;
  foundation::utils::UniqueFd wake_;
  std::string dir_;
  std::string name_;
  std::deque<Event> pending_;
};

}  // namespace lumora::nightwarden::service::detail
