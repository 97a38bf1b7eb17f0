/*
 * Checks percent encoding and decoding, the building of query strings and the extraction of a host
 * from an address. Encoding works on UTF-8 bytes, not characters, and each encoding case is also
 * decoded again to show that nothing is lost.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace vemto {
namespace {

struct EncodeCase {
  std::string in;
  bool keep_slash;
  std::string out;
};

class PercentEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncodeTest, KeepsOnlyTheUnreservedBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(percent_encode(c.in, c.keep_slash), c.out);
  EXPECT_EQ(percent_decode(c.out), c.in);
}

// One character can become several escapes: ạ is the bytes E1 BA A1 and gives %E1%BA%A1. The NUL
// case states its length, since the literal would otherwise end after "nul".
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncodeTest,
    ::testing::Values(
        EncodeCase{"AZaz09_.-~", false, "AZaz09_.-~"},
        EncodeCase{"video_abc-1.2", false, "video_abc-1.2"}, EncodeCase{"a/b", false, "a%2Fb"},
        EncodeCase{"/home/an/Vemto Studio/x.mp4", true, "/home/an/Vemto%20Studio/x.mp4"},
        EncodeCase{"a+b=c&d?e#f%g", false, "a%2Bb%3Dc%26d%3Fe%23f%25g"},
        EncodeCase{"Phim hoạt hình é", true, "Phim%20ho%E1%BA%A1t%20h%C3%ACnh%20%C3%A9"},
        EncodeCase{"🐈", false, "%F0%9F%90%88"},
        EncodeCase{std::string("nul\0x", 5), false, "nul%00x"}, EncodeCase{"", false, ""}));

TEST(PercentDecodeTest, LeavesBrokenEscapesAsTheyAre) {
  EXPECT_EQ(percent_decode("%2f%2F"), "//");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Neither a non-hex pair nor an escape cut short is an error; the text passes through.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%252F"), "%2F");  // once, not twice
}

// with_query starts with "?" or, if the address already has a query, with "&". The pairs go before
// a "#" part, because anything after it would belong to the fragment.
TEST(QueryTest, BuildsPairsInOrder) {
  EXPECT_EQ(build_query({}), "");
  EXPECT_EQ(build_query({{"model", "vemto/seedance-2.5"}}), "model=vemto%2Fseedance-2.5");
  EXPECT_EQ(build_query({{"b", "2"}, {"a", "x y"}}), "b=2&a=x%20y");
  EXPECT_EQ(with_query("https://h/v1/videos/a", {}), "https://h/v1/videos/a");
  EXPECT_EQ(with_query("https://h/v1/videos/a", {{"model", "m"}}), "https://h/v1/videos/a?model=m");
  EXPECT_EQ(with_query("https://h/p?_t=1", {{"model", "m"}}), "https://h/p?_t=1&model=m");
  EXPECT_EQ(with_query("https://h/p#top", {{"k", "v"}}), "https://h/p?k=v#top");
}

struct HostCase {
  std::string url;
  std::string host;
};

class UrlHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlHostTest, FindsTheHostPart) {
  EXPECT_EQ(url_host(GetParam().url), GetParam().host);
}

// The host comes back in lower case without user data, port or IPv6 brackets. A "?" ends it even
// with no slash before, so the slash inside q=a/b doesn't mislead the search. Without a scheme
// there is no host.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlHostTest,
    ::testing::Values(HostCase{"https://vemto.example", "vemto.example"},
                      HostCase{"https://Vemto.Example:8443/v1?x=1", "vemto.example"},
                      HostCase{"http://127.0.0.1:5000/", "127.0.0.1"},
                      HostCase{"https://user:pw@api.vemto.example/x", "api.vemto.example"},
                      HostCase{"http://[::1]:8080/x", "::1"},
                      HostCase{"https://h.example?q=a/b", "h.example"},
                      HostCase{"vemto.example/path", ""}, HostCase{"", ""}));

}  // namespace
}  // namespace vemto
