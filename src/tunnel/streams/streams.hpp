#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "tunnel/peer/media.hpp"

// The registry of shared media streams. Capturing and encoding a screen is
// expensive, so one stream per screen is shared by every tunnel that shows
// it: the registry maps a stream key to the open stream and counts the uses
// that hold it. The last release closes the stream's tracks.
//
// Every operation is one indivisible step under the registry's lock, and no
// lock is held while a stream is opened or closed. A key that is being
// opened or closed has a slot of its own: callers that want the same key
// wait for it, so two tunnels that start the same screen at once open one
// capture, and a screen is never reopened while its last capture is still
// closing. Other keys are not held up by a slow open or close.
namespace lumora::tunnel::streams {

inline constexpr std::string_view kErrNoStream = "stream open returned no stream";

class Streams {
 public:
  using Stream = std::shared_ptr<peer::MediaStream>;
  // Opens the stream of a key. Runs without the registry's lock; it must
  // not use its own key in the registry.
  using Opener = std::function<Result<Stream>()>;
  // One entry: its stream, its key, its use count, and the snapshot of the
  // whole stream map the walk runs over.
  using Visitor = std::function<void(const Stream& stream, const std::string& key, int uses,
                                     const std::map<std::string, Stream>& streams)>;

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The stream stored under the key, or null.
  Stream Lookup(std::string_view key) const;

  // The stream of the key with one more use. When none is stored, `open`
  // makes it and it is stored with one use; callers that ask for the same
  // key meanwhile wait and then share it (or get the same error). A failed
  // open, or one that gives no stream, leaves no entry and takes no use:
  // there is nothing to release after it.
  Result<Stream> AcquireOrOpen(const std::string& key, const Opener& open);

  // Stores the stream under the key and counts one more use (one for a new
  // key); a stream stored there before is replaced, not closed. Used for a
  // stream that replaces a forgotten one. A null stream is ignored.
  void Acquire(const std::string& key, Stream stream);

  // Releases one use of the key. The last one removes the key and closes
  // every track of its stream, in the stream's order. An unknown key does
  // nothing.
  void removeStream(const std::string& key);

  // Removes the key without closing anything (its stream was replaced, or
  // could not be reopened).
  void forgetStream(const std::string& key);

  // Calls `visit` for every entry, in no fixed order, on a snapshot taken
  // under the lock; the calls run outside it.
  void ForEach(const Visitor& visit) const;

  // The use count of the key; 0 when it is absent.
  int Uses(std::string_view key) const;

 private:
  // A key being opened or closed. `outcome` holds the error when an open
  // failed; callers that waited for that open return it.
  struct Slot {
    bool done = false;
    Status outcome;
    std::condition_variable finished;
  };
  struct Entry {
    Stream stream;
    int uses = 0;
  };

  // Waits until the key has no slot. The lock is released while waiting.
  void WaitForSlot(std::unique_lock<std::mutex>& lock, const std::string& key);
  // Ends the key's slot and wakes its waiters; an opened stream is stored
  // under the key with one use in the same step.
  void FinishSlot(const std::string& key, const std::shared_ptr<Slot>& slot, Status outcome, Stream opened);

  mutable std::mutex mu_;
  // A key is in at most one of the two maps.
  std::map<std::string, Entry, std::less<>> streams_;                // guarded by mu_
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;  // guarded by mu_
};

}  // namespace lumora::tunnel::streams
