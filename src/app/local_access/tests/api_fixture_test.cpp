// The API fixture itself: both servers answer, and the wrappers see the
// fixture's callers as the browser's.

#include <gtest/gtest.h>

#include "app/local_access/tests/api_fixture.hpp"

namespace lumora::app::local_access::api_test {
namespace {

TEST_F(ApiTest, CallersReachTheWrappersAsSignedInOrAnonymousBrowsers) {
  Start();
  EXPECT_EQ(Http("GET", "/device").status, 401);
  EXPECT_EQ(Http("GET", "/device", "", SignIn({"audit.view"})).status, 403);
  const Reply me = Http("GET", "/auth/me", "", SignIn({"runtime.status.view"}));
  EXPECT_EQ(me.status, 200) << me.body;
  // The local server answers on its own port (a route it does not have).
  EXPECT_EQ(Http("GET", "/no-such-route", "", {}, /*local=*/true).status, 404);
}

}  // namespace
}  // namespace lumora::app::local_access::api_test
