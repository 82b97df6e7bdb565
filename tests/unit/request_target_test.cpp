/*
 * Checks how a request target becomes a routing decision. One table gives cleanPath raw paths and
 * the form each must reduce to. The other runs Router::decide over three fake routes and expects a
 * handler, a redirect, a not-found or a bad request, along with the location or the query and
 * route that belong to it.
 */
#include "server/request_target.hpp"

#include <gtest/gtest.h>

#include "server/router.hpp"

namespace {

TEST(CleanPath, Table) {
  // A trailing slash survives, but a final "." or ".." takes it away: "/wx/" stays, "/wx/."
  // becomes "/wx". Going above the root stays at the root, and "..." is an ordinary name.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//", "/"},
      {"/wx", "/wx"},
      {"//wx", "/wx"},
      {"/wx/", "/wx/"},
      {"/wx//", "/wx/"},
      {"/./wx", "/wx"},
      {"/wx/.", "/wx"},
      {"/a/../wx", "/wx"},
      {"/../wx", "/wx"},
      {"/a/b/../../", "/"},
      {"/wx/..", "/"},
      {"/a/./b/", "/a/b/"},
      {"/a/.../b", "/a/.../b"},
      {"/..a/b", "/..a/b"},
  };
  for (const auto& [path, clean] : cases) {
    EXPECT_EQ(server::cleanPath(path), clean) << path;
  }
}

// Only the path matters to these tests; the handler is never run.
server::Route fakeRoute(std::string path) {
  return {
      std::move(path),
      [](server::Request, core::metrics::AlertMetrics&) -> boost::asio::awaitable<server::Answer> {
        co_return server::Answer{};
      },
      "fake",
      {}};
}

TEST(Router, DecidesOnTheDecodedPath) {
  // The order of insertion fixes the places expected below: "/mail" 0, "/wx" 1, "/a b" 2.
  std::vector<server::Route> table;
  table.push_back(fakeRoute("/mail"));
  table.push_back(fakeRoute("/wx"));
  table.push_back(fakeRoute("/a b"));
  const server::Router router(std::move(table));
  using Kind = server::RouteDecision::Kind;
  // "/x/%2e%2e/wx" decodes to "/x/../wx" and cleans to "/wx"; because cleaning changed it, the
  // answer is a redirect. The location is encoded again, as in "/a%20b/", and drops an empty
  // query's "?". A handled query stays undecoded.
  const struct {
    std::string target;
    Kind kind;
    std::string location;
    std::string query{};    // for Handle
    std::size_t place = 0;  // for Handle
  } cases[] = {
      {"/wx", Kind::Handle, "", "", 1},
      {"/wx?access_token=1&x=/../", Kind::Handle, "", "access_token=1&x=/../", 1},
      {"/%77x?a%20b", Kind::Handle, "", "a%20b", 1},
      {"/a%20b", Kind::Handle, "", "", 2},
      {"/mail?", Kind::Handle, "", "", 0},
      {"http://relay:8080/wx?q", Kind::Handle, "", "q", 1},
      {"/wx/", Kind::NotFound, ""},
      {"/WX", Kind::NotFound, ""},
      {"/nope", Kind::NotFound, ""},
      {"//wx?a=b", Kind::Redirect, "/wx?a=b"},
      {"/a/../wx?", Kind::Redirect, "/wx"},
      {"//wx?", Kind::Redirect, "/wx"},
      {"/./?", Kind::Redirect, "/"},
      {"/wx/.?", Kind::Redirect, "/wx"},
      {"/x/../wx", Kind::Redirect, "/wx"},
      {"/./a%20b/", Kind::Redirect, "/a%20b/"},
      {"/x/%2e%2e/wx", Kind::Redirect, "/wx"},
      {"/wx%zz", Kind::BadRequest, ""},
      {"/wx%2", Kind::BadRequest, ""},
      {"*", Kind::BadRequest, ""},
      {"wx", Kind::BadRequest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server::RouteDecision decision = router.decide(c.target);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.location, c.location);
    if (c.kind == Kind::Handle) {
      EXPECT_EQ(decision.query, c.query);
      EXPECT_EQ(decision.place, c.place);
      // The decision points into the router's own table, so the router must outlive it.
      EXPECT_EQ(decision.route, &router.routes()[c.place]);
    }
  }
}

}  // namespace
