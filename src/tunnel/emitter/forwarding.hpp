#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"
#include "tunnel/emitter/emitter.hpp"
#include "tunnel/emitter/listener.hpp"

namespace lumora::tunnel::emitter {

// The emitter operations of a type that is an emitter through another one:
// every operation goes to the emitter `ForwardedEmitter` names, which the
// derived type owns (or holds for as long as it lives). RemoveAllListeners
// returns the derived object itself, so calls chain on it.
class ForwardingEmitter : public IEventEmitter {
 public:
  using IEventEmitter::RemoveAllListeners;

  Status AddListener(std::string_view event, Listener listener) override {
    return ForwardedEmitter().AddListener(event, std::move(listener));
  }
  Result<bool> EmitArgs(std::string_view event, const Args& args) override {
    return ForwardedEmitter().EmitArgs(event, args);
  }
  int ListenerCount(std::string_view event) const override { return ForwardedEmitter().ListenerCount(event); }
  Status Off(std::string_view event, Listener listener) override {
    return ForwardedEmitter().Off(event, std::move(listener));
  }
  Status On(std::string_view event, Listener listener) override {
    return ForwardedEmitter().On(event, std::move(listener));
  }
  Status Once(std::string_view event, Listener listener) override {
    return ForwardedEmitter().Once(event, std::move(listener));
  }
  IEventEmitter& RemoveAllListeners(const std::vector<std::string>& events) override {
    ForwardedEmitter().RemoveAllListeners(events);
    return *this;
  }
  Status RemoveListener(std::string_view event, Listener listener) override {
    return ForwardedEmitter().RemoveListener(event, std::move(listener));
  }
  std::shared_ptr<AsyncResult> SafeEmitArgs(std::string_view event, Args args) override {
    return ForwardedEmitter().SafeEmitArgs(event, std::move(args));
  }

 protected:
  // The emitter that carries the events; valid for the derived object's
  // whole life (from its constructor's body to its destructor's).
  virtual IEventEmitter& ForwardedEmitter() const = 0;
};

}  // namespace lumora::tunnel::emitter
