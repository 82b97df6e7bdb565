#include "server/request_target.hpp"

#include <gtest/gtest.h>

#include "server/router.hpp"

namespace {

TEST(CleanPath, Table) {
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

server::Handler fakeHandler() {
  return [](std::string_view) -> boost::asio::awaitable<void> { co_return; };
}

TEST(Router, DecidesOnTheDecodedPath) {
  server::Router router;
  server::Handler wx = fakeHandler();
  router.add("/wx", wx);
  router.add("/a b", wx);
  using Kind = server::RouteDecision::Kind;
  const struct {
    std::string target;
    Kind kind;
    std::string location;
  } cases[] = {
      {"/wx", Kind::Handle, ""},
      {"/wx?access_token=1&x=/../", Kind::Handle, ""},
      {"/%77x", Kind::Handle, ""},
      {"/a%20b", Kind::Handle, ""},
      {"http://relay:8080/wx?q", Kind::Handle, ""},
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
      EXPECT_EQ(decision.handler, wx);
    }
  }
}

}  // namespace
