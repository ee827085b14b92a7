#include "tunnel/tunnel_connection/control_routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnel_connection/features.hpp"

namespace lumora::tunnel::tunnel_connection {
namespace {

using ::testing::ElementsAreArray;

class Named final : public ControlHandler {
 public:
  explicit Named(std::string name) : name(std::move(name)) {}
  void HandleControl(const Data&, std::string_view) override {}
  std::string name;
};

std::vector<std::string> Names(const ControlRoutes::Handlers& handlers) {
  std::vector<std::string> out;
  for (ControlHandler* h : handlers) out.push_back(static_cast<Named*>(h)->name);
  return out;
}

// One registration: a handler and its type, or every message when empty.
struct Registration {
  int handler;
  std::string_view type;
};

TEST(ControlRoutesTest, TypesGoToTheirHandlersInRegistrationOrder) {
  struct Lookup {
    std::string_view type;
    std::vector<std::string> handlers;
  };
  struct Case {
    const char* name;
    std::vector<Registration> registrations;
    std::vector<Lookup> lookups;
  };
  const std::vector<Case> cases = {
      {"nothing registered", {}, {{"console", {}}, {"", {}}}},
      {"one type each",
       {{0, "screen"}, {0, "robot"}, {1, "console"}},
       {{"screen", {"h0"}}, {"robot", {"h0"}}, {"console", {"h1"}}, {"no-such-type", {}}}},
      {"every message, before and after a typed handler",
       {{0, ""}, {1, "console"}, {2, ""}},
       {{"console", {"h0", "h1", "h2"}}, {"screen", {"h0", "h2"}}, {"no-such-type", {"h0", "h2"}}}},
      {"a type first registered after a handler of every message",
       {{0, "screen"}, {1, ""}, {2, "screen"}, {3, "console"}},
       {{"screen", {"h0", "h1", "h2"}}, {"console", {"h1", "h3"}}, {"robot", {"h1"}}}},
      {"two handlers share a type", {{0, "file"}, {1, "file"}}, {{"file", {"h0", "h1"}}}},
      {"a second registration adds nothing",
       {{0, "console"}, {0, "console"}, {1, ""}, {1, ""}, {0, ""}, {1, "console"}},
       {{"console", {"h0", "h1"}}, {"screen", {"h1", "h0"}}}},
      {"types are compared exactly",
       {{0, "console"}},
       {{"Console", {}}, {"console ", {}}, {"console", {"h0"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Named> handlers = {Named("h0"), Named("h1"), Named("h2"), Named("h3")};
    ControlRoutes routes;
    for (const Registration& r : c.registrations) {
      if (r.type.empty()) {
        routes.AddAll(handlers[r.handler]);
      } else {
        routes.Add(r.type, handlers[r.handler]);
      }
    }
    for (const Lookup& l : c.lookups) {
      SCOPED_TRACE(std::string(l.type));
      EXPECT_THAT(Names(routes.For(l.type)), ElementsAreArray(l.handlers));
    }
  }
}

}  // namespace
}  // namespace lumora::tunnel::tunnel_connection
