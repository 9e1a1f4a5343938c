// The HTTP reply reader on every framing a server may choose, delivered whole and one byte at a
// time, and on replies that break their own framing.
#include <gtest/gtest.h>

#include "cloud/http_reply.h"

namespace hw::cloud::detail {
namespace {

struct Outcome {
  bool whole = false;
  bool malformed = false;
  int status = 0;
  std::string body;
};

// Feeds `raw` in pieces of `step` bytes, then, when `closes`, reports the end of the stream.
Outcome read(const std::string& raw, size_t step, bool closes, size_t max = 1 << 20) {
  ReplyReader r(max);
  Outcome o;
  try {
    for (size_t i = 0; i < raw.size() && !r.complete(); i += step) r.feed(std::string_view(raw).substr(i, step));
    if (closes) r.end_of_stream();
  } catch (const MalformedReply&) {
    o.malformed = true;
  }
  o.whole = r.complete();
  o.status = r.status();
  o.body = r.body();
  return o;
}

TEST(CloudHttpReply, Framings) {
  struct Case {
    const char* name;
    std::string raw;
    bool closes;  // the server closes after it
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"content-length, extra bytes ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, 200, "he"},
      {"header names in any case", "HTTP/1.1 201 Created\r\ncOnTeNt-LeNgTh:3\r\n\r\nabc", false, 201, "abc"},
      {"until close", "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html>x</html>", true, 502,
       "<html>x</html>"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\nB;ext=1\r\n: 12345678}\r\n0\r\n\r\n",
       false, 200, "{\"a\": 12345678}"},
      {"chunked with trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n",
       false, 200, "ok"},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
       false, 404, "{}"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"empty with length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, 302, ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.raw.size(), size_t{1}, size_t{7}}) {
      Outcome o = read(c.raw, step, c.closes);
      EXPECT_FALSE(o.malformed) << c.name << " step " << step;
      EXPECT_TRUE(o.whole) << c.name << " step " << step;
      EXPECT_EQ(o.status, c.status) << c.name << " step " << step;
      EXPECT_EQ(o.body, c.body) << c.name << " step " << step;
    }
    if (!c.closes) {
      // Whole before the connection ends: the reader does not wait for the close.
      EXPECT_TRUE(read(c.raw, 3, false).whole) << c.name;
    }
  }
}

TEST(CloudHttpReply, BrokenReplies) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
      {"http/2 preface", "HTTP/2 200\r\n\r\n"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"status too long", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\":"},
      {"cut between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
      {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"},
      {"header without a name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n"},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    Outcome o = read(c.raw, 1, true);
    EXPECT_TRUE(o.malformed) << c.name;
    EXPECT_FALSE(o.whole) << c.name;
  }
}

TEST(CloudHttpReply, SizeBound) {
  const std::string body(100, 'x');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    EXPECT_TRUE(read(raw, 16, true, 80).malformed) << name;
    Outcome fits = read(raw, 16, true, 400);
    EXPECT_FALSE(fits.malformed) << name << " fits a larger bound";
    EXPECT_EQ(fits.body, body) << name;
  }
  // Headers that never end are refused at the bound, before the connection closes.
  ReplyReader r(80);
  EXPECT_THROW(r.feed("HTTP/1.1 200 OK\r\n" + std::string(200, 'h')), MalformedReply);
}

}  // namespace
}  // namespace hw::cloud::detail
