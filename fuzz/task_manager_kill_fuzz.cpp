// The body of POST "/task-manager/kill" (and the tunnel's kill message):
// the bounded parser of the body reader, then the task manager's control
// message.
//
// Properties: no crash, no exception; a process id is only ever taken from
// an integer "pid" member that holds exactly that value.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "channels/task_manager/task_manager.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tm = lumora::channels::task_manager;
  auto body = lumora::foundation::json_input::Parse(lumora::fuzz::AsText(data, size));
  if (!body) return 0;
  const tm::ControlMessage m = tm::ParseControlMessage(*body);
  if (m.PID != 0) {
    LUMORA_FUZZ_CHECK(body->is_object());
    const auto it = body->find("pid");
    LUMORA_FUZZ_CHECK(it != body->end() && it->is_number_integer());
    LUMORA_FUZZ_CHECK(it->get<std::int64_t>() == m.PID);
  }
  if (m.Force) LUMORA_FUZZ_CHECK(body->at("force").is_boolean());
  return 0;
}
