// The admin listener's places: connections waiting for a request give way to new ones, the one
// that has waited longest first; connections answering keep theirs.
#include "server/connection_places.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <optional>

namespace server {
namespace {

// A new connection; it has a place when one could be had.
struct Connection {
  Connection(boost::asio::io_context& io, ConnectionPlaces& places)
      : stream(io.get_executor()), place(places.take(stream)) {
    stream.socket().open(boost::asio::ip::tcp::v4());
  }
  bool open() { return stream.socket().is_open(); }

  core::TcpStream stream;
  std::optional<ConnectionPlaces::Place> place;
};

class Places : public ::testing::Test {
 protected:
  Connection& connect() { return connections_.emplace_back(io_, *places_); }

  boost::asio::io_context io_;
  std::shared_ptr<ConnectionPlaces> places_ = std::make_shared<ConnectionPlaces>(2);
  std::deque<Connection> connections_;
};

TEST_F(Places, ANewConnectionTakesThePlaceOfTheOneWaitingLongest) {
  Connection& first = connect();
  Connection& second = connect();
  Connection& third = connect();
  ASSERT_TRUE(third.place);
  EXPECT_FALSE(first.open());
  EXPECT_TRUE(second.open());

  // The second answers a request and waits again: now it has waited less than the third.
  second.place->setWaiting(false);
  second.place->setWaiting(true);
  Connection& fourth = connect();
  EXPECT_TRUE(fourth.place);
  EXPECT_FALSE(third.open());
  EXPECT_TRUE(second.open());
}

TEST_F(Places, ConnectionsAnsweringKeepTheirPlaces) {
  Connection& first = connect();
  Connection& second = connect();
  first.place->setWaiting(false);
  Connection& third = connect();
  ASSERT_TRUE(third.place);
  EXPECT_TRUE(first.open());
  EXPECT_FALSE(second.open());
  third.place->setWaiting(false);
  Connection& fourth = connect();
  EXPECT_FALSE(fourth.place);
  EXPECT_TRUE(first.open());
  EXPECT_TRUE(third.open());
}

// An evicted connection lets go of its place when its coroutine ends; that frees nothing twice.
TEST_F(Places, AnEvictedConnectionFreesNoPlaceWhenItEnds) {
  Connection& first = connect();
  Connection& second = connect();
  second.place->setWaiting(false);
  Connection& third = connect();  // evicts the first
  ASSERT_TRUE(third.place);
  third.place->setWaiting(false);
  first.place.reset();
  EXPECT_FALSE(connect().place);  // still two answering
  second.place.reset();
  Connection& fifth = connect();
  EXPECT_TRUE(fifth.place);
  EXPECT_TRUE(third.open());
}

}  // namespace
}  // namespace server
