#include "app/runtime_context/runtime_context.hpp"

#include <cassert>
#include <utility>

#include "app/executors/executors.hpp"
#include "foundation/utils/process.hpp"

namespace lumora::app::runtime_context {

RuntimeContext::RuntimeContext(Members members) : m_(std::move(members)) {
  assert(m_.executors != nullptr && m_.clock && m_.launcher != nullptr && m_.random && m_.stop != nullptr &&
         m_.waitGroup != nullptr && m_.records.setup && m_.records.preferences && m_.records.device &&
         m_.records.features);
}

boost::asio::io_context& RuntimeContext::io() const { return m_.executors->io(); }
foundation::io_threads::BlockingPool& RuntimeContext::blocking() const { return m_.executors->blocking(); }
foundation::io_threads::ThreadJoiner& RuntimeContext::threads() const { return m_.executors->threads(); }
tunnel::webrtc_stack::MediaLoop& RuntimeContext::media() const { return m_.executors->media(); }
std::stop_token RuntimeContext::stopToken() const { return m_.stop->Token(); }

}  // namespace lumora::app::runtime_context
