#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "foundation/base/error.hpp"
#include "foundation/base/result.hpp"

namespace lumora::foundation::extended_context {

// A cancellable child of a stop token whose cancellation can carry an error.
// It ends when its cancel function is called or when the parent is stopped;
// Err() holds only the first error given to the cancel function.
class cancelErrCtx {
 public:
  explicit cancelErrCtx(std::stop_token parent);
  cancelErrCtx(const cancelErrCtx&) = delete;
  cancelErrCtx& operator=(const cancelErrCtx&) = delete;

  // Stopped once the context has ended.
  std::stop_token Done() const { return source_.get_token(); }
  std::stop_token Token() const { return source_.get_token(); }

  // The error kept at cancellation as a failed Status; Ok() before, and
  // also after a cancellation without an error or an end of the parent.
  Status Err() const;

  // Keeps a failed `status` when no error is held yet, then ends the
  // context. Safe from any thread, any number of times.
  void Cancel(Status status);

 private:
  struct StopChild {
    std::stop_source* child;
    void operator()() const noexcept { child->request_stop(); }
  };

  std::stop_source source_;
  // Declared after source_: unregistered before source_ goes away.
  std::stop_callback<StopChild> parent_link_;
  mutable std::mutex mu_;
  Status err_;  // guarded by mu_
};

using CancelFunc = std::function<void(Status)>;

// The child context of `parent` and its cancel function. The function keeps
// the context alive and may be called many times from any thread.
std::pair<std::shared_ptr<cancelErrCtx>, CancelFunc> WithCancelErr(std::stop_token parent);

}  // namespace lumora::foundation::extended_context
