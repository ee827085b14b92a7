#include "foundation/extended_context/extended_context.hpp"

namespace lumora::foundation::extended_context {

cancelErrCtx::cancelErrCtx(std::stop_token parent) : parent_link_(std::move(parent), StopChild{&source_}) {}

Status cancelErrCtx::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void cancelErrCtx::Cancel(Status status) {
  {
    std::lock_guard lock(mu_);
    if (err_ && !status) err_ = std::move(status);
  }
  // Outside the lock: stop callbacks run here and may read Err().
  source_.request_stop();
}

std::pair<std::shared_ptr<cancelErrCtx>, CancelFunc> WithCancelErr(std::stop_token parent) {
  auto ctx = std::make_shared<cancelErrCtx>(std::move(parent));
  CancelFunc cancel = [ctx](Status status) { ctx->Cancel(std::move(status)); };
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace lumora::foundation::extended_context
