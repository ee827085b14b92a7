#pragma once

#include <cstddef>
#include <semaphore>

namespace lumora::access_control::password::detail {

// A counting gate: at most `slots` holders of a Pass at a time; Enter
// blocks the calling thread until a slot is free. Safe from any thread.
class ComputeGate {
 public:
  // A held slot, given back when the pass is destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->slots_.release();
    }

   private:
    friend class ComputeGate;
    explicit Pass(ComputeGate* gate) : gate_(gate) {}
    ComputeGate* gate_;
  };

  explicit ComputeGate(std::ptrdiff_t slots) : slots_(slots) {}
  ComputeGate(const ComputeGate&) = delete;
  ComputeGate& operator=(const ComputeGate&) = delete;

  [[nodiscard]] Pass Enter() {
    slots_.acquire();
    return Pass(this);
  }

 private:
  std::counting_semaphore<> slots_;
};

// The process-wide gate of argon2id derivations, kMaxConcurrentArgon2 slots,
// entered by every hash and every argon2id verification.
ComputeGate& Argon2Gate();

}  // namespace lumora::access_control::password::detail
