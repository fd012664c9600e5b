/*
 * Checks the relay's message and argument parsing by direct calls, with no server or socket.
 * Literal JSON goes through the validators and parsers, and built frames are parsed back so their
 * fields can be compared. The last test covers the URL, partner and coordinate arguments, where
 * bad input either returns false or throws std::invalid_argument.
 */
#include "protocol.hpp"

#include <gtest/gtest.h>

#include "config.hpp"

using namespace relay;

TEST(Protocol, SignalPayloadIsCheckedAsTheClientChecksIt) {
  // An empty sdp passes because it is still a string; a missing or numeric one is refused below.
  EXPECT_TRUE(protocol::valid_signal_payload(json::parse(R"({"type":"offer","sdp":""})")));
  EXPECT_TRUE(protocol::valid_signal_payload(json::parse(R"({"type":"answer","sdp":"v=0"})")));
  EXPECT_FALSE(protocol::valid_signal_payload(json::parse(R"({"type":"offer"})")));
  EXPECT_FALSE(protocol::valid_signal_payload(json::parse(R"({"type":"offer","sdp":1})")));
  EXPECT_TRUE(protocol::valid_signal_payload(
      json::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":null,"sdpMLineIndex":0})")));
  EXPECT_TRUE(protocol::valid_signal_payload(
      json::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":null})")));
  EXPECT_FALSE(
      protocol::valid_signal_payload(json::parse(R"({"type":"ice-candidate","candidate":"c","sdpMLineIndex":0})")))
      << "sdpMid missing instead of null";
  // sdpMLineIndex may be null or a whole number, so 1.5 is refused.
  EXPECT_FALSE(protocol::valid_signal_payload(
      json::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":null,"sdpMLineIndex":1.5})")));
  EXPECT_TRUE(protocol::valid_signal_payload(json::parse(R"({"type":"busy","fromDeviceId":"d"})")));
  EXPECT_FALSE(protocol::valid_signal_payload(json::parse(R"({"type":"bye"})")));
  EXPECT_FALSE(protocol::valid_signal_payload(json::parse(R"("offer")")));
}

TEST(Protocol, ParseFrameNeedsObjectWithStringType) {
  EXPECT_TRUE(protocol::parse_frame(R"({"type":"pong"})"));
  // Broken JSON has to give a false result; an exception escaping from the parser would fail this
  // test.
  EXPECT_FALSE(protocol::parse_frame("{"));
  EXPECT_FALSE(protocol::parse_frame("[1]"));
  EXPECT_FALSE(protocol::parse_frame(R"({"type":3})"));
  EXPECT_FALSE(protocol::parse_frame(R"({"x":"y"})"));
}

TEST(Protocol, GeoRange) {
  // The limits themselves are valid: latitude 90 and longitude -180 pass, latitude 91 does not.
  EXPECT_TRUE(protocol::parse_geo(json::parse(R"({"lat":90,"lng":-180})")));
  EXPECT_FALSE(protocol::parse_geo(json::parse(R"({"lat":91,"lng":0})")));
  EXPECT_FALSE(protocol::parse_geo(json::parse(R"({"lat":"1","lng":0})")));
  EXPECT_FALSE(protocol::parse_geo(json::parse(R"({"lat":1})")));
  EXPECT_EQ(protocol::geo_json(std::nullopt), nullptr);
}

TEST(Protocol, FramesCarryTheFieldsTheClientChecks) {
  // The id is 58 + 6 = 64 characters long, and the fingerprint expected below is its last six,
  // "123456".
  const auto joined = json::parse(*protocol::peer_joined_frame({std::string(58, 'a') + "123456", "Ann"}));
  EXPECT_EQ(joined["type"], "peer-joined");
  EXPECT_EQ(joined["peer"]["fingerprint"], "123456");
  EXPECT_EQ(joined["peer"]["displayName"], "Ann");
  const auto sig = json::parse(*protocol::signal_frame("abc", json{{"type", "offer"}, {"sdp", "x"}}));
  EXPECT_EQ(sig["fromPeerId"], "abc");
  EXPECT_EQ(sig["payload"]["sdp"], "x");
}

TEST(Config, PartnerAndUrlParsing) {
  url_parts u;
  ASSERT_TRUE(split_url("wss://Relay.example:8443/base?x=1", u));
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.host, "Relay.example");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.target, "/base?x=1");
  // Reusing u shows that the default port is really written: 80 must replace the 8443 left by the
  // previous call. The brackets around the IPv6 host are dropped.
  ASSERT_TRUE(split_url("ws://[::1]", u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "80");
  EXPECT_FALSE(split_url("http://x", u));
  EXPECT_FALSE(split_url("ws://", u));
  EXPECT_FALSE(split_url("ws://h:port", u));
  EXPECT_THROW(parse_partner("abc@ws://x"), std::invalid_argument);
  // Latitude comes first, so 91 is out of range here, while "52.5,13.4" gives a longitude of 13.4.
  EXPECT_THROW(parse_geo_arg("91,0"), std::invalid_argument);
  EXPECT_DOUBLE_EQ(parse_geo_arg("52.5,13.4").lng, 13.4);
}
