// Reading questions and EDNS summaries, and the two refusals, byte for byte.
#include <gtest/gtest.h>

#include "dns/wire.h"
#include "dns_test_util.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;

TEST(ParseQname, ReadsNameTypeAndEnd) {
  QuerySpec s;
  s.name = "A.Example.COM";
  s.qtype = 28;
  Bytes q = make_query(s);
  auto r = _parse_qname(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.question->name, "a.example.com");
  EXPECT_EQ(r.question->qtype, 28);
  EXPECT_EQ(r.question->end, q.size());
}

TEST(ParseQname, OddBytesInLabels) {
  Bytes q = make_query("x.example.com");
  q[13] = 0xE9;  // the one byte of label "x"
  EXPECT_EQ(_parse_qname(q).question->name, "\xEF\xBF\xBD.example.com");
  // A dot byte inside a label reads as one more dot; the root name reads as empty text.
  Bytes dotted = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};
  EXPECT_EQ(_parse_qname(dotted).question->name, "a.b");
  Bytes root = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  auto r = _parse_qname(root);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.question->name, "");
  EXPECT_EQ(r.question->qtype, 2);
  EXPECT_EQ(r.question->end, root.size());
}

TEST(ParseQname, RefusesUnreadableQuestions) {
  Bytes good = make_query("example.com");
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view reason;
  };
  Bytes pointer = good;
  pointer[12] = 0xC0;
  Bytes high_length = good;
  high_length[12] = 0x40;  // 64: one of the top bits
  std::vector<Case> cases = {
      {"header only", Bytes(good.begin(), good.begin() + 12), wire_text::TRUNCATED_QNAME},
      {"cut inside the name", Bytes(good.begin(), good.begin() + 16), wire_text::TRUNCATED_QNAME},
      {"no terminating zero", Bytes(good.begin(), good.begin() + 24), wire_text::TRUNCATED_QNAME},
      {"pointer", pointer, wire_text::COMPRESSION},
      {"length 64", high_length, wire_text::COMPRESSION},
      {"tail of 3", Bytes(good.begin(), good.end() - 1), wire_text::TRUNCATED_TAIL},
      {"tail of 0", Bytes(good.begin(), good.end() - 4), wire_text::TRUNCATED_TAIL},
  };
  for (const auto& c : cases) {
    auto r = _parse_qname(c.bytes);
    EXPECT_FALSE(r) << c.what;
    EXPECT_EQ(r.error, c.reason) << c.what;
  }
}

TEST(QueryOpt, FindsTheOptRecord) {
  QuerySpec s;
  s.edns_size = 4096;
  s.dnssec_ok = true;
  Bytes q = make_query(s);
  size_t end = _parse_qname(q).question->end;
  EXPECT_EQ(_query_opt(q, end), (EdnsSummary{4096, true}));

  s.edns_size = 100;  // raised to the 512 every client can take
  s.dnssec_ok = false;
  q = make_query(s);
  EXPECT_EQ(_query_opt(q, end), (EdnsSummary{512, false}));

  // After another additional record (owner compressed, 4 bytes of data).
  s.edns_size = 1232;
  s.dnssec_ok = true;
  s.extra_additional = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 1, 2, 3, 4};
  s.extra_additional_count = 1;
  q = make_query(s);
  EXPECT_EQ(_query_opt(q, end), (EdnsSummary{1232, true}));
}

TEST(QueryOpt, NoSummaryWhenAbsentOrUnwalkable) {
  QuerySpec s;
  Bytes plain = make_query(s);
  size_t end = _parse_qname(plain).question->end;
  EXPECT_FALSE(_query_opt(plain, end));

  s.edns_size = 1232;
  s.ancount = 1;
  EXPECT_FALSE(_query_opt(make_query(s), end));
  s.ancount = 0;
  s.nscount = 1;
  EXPECT_FALSE(_query_opt(make_query(s), end));

  s.nscount = 0;
  Bytes cut = make_query(s);
  cut.pop_back();  // RDLENGTH incomplete
  EXPECT_FALSE(_query_opt(cut, end));
  // ARCOUNT promises more records than there are.
  Bytes promised = plain;
  promised[11] = 3;
  EXPECT_FALSE(_query_opt(promised, end));
  // A header shorter than 12 bytes.
  EXPECT_FALSE(_query_opt(Bytes{0, 1, 2}, 3));
}

TEST(BuildError, NxdomainAndServfailWithOpt) {
  QuerySpec s;
  s.id = 0xBEEF;
  s.flags = 0x0100;
  s.edns_size = 4096;
  s.dnssec_ok = true;
  Bytes q = make_query(s);
  size_t question_end = _parse_qname(q).question->end;
  for (auto [rcode, flags] : {std::pair<int, std::uint16_t>{3, 0x8183}, {2, 0x8182}}) {
    Bytes r = rcode == 3 ? _build_nxdomain(q) : _build_servfail(q);
    Bytes want = {0xBE, 0xEF};
    put16(want, flags);
    put16(want, 1);
    put16(want, 0);
    put16(want, 0);
    put16(want, 1);
    want.insert(want.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(question_end));
    want.insert(want.end(), {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00});
    EXPECT_EQ(r, want) << "rcode " << rcode;
  }
  s.dnssec_ok = false;
  Bytes r = _build_nxdomain(make_query(s));
  EXPECT_EQ(Bytes(r.end() - 11, r.end()),
            (Bytes{0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(BuildError, WithoutOptTheReplyIsAsLongAsTheQuery) {
  QuerySpec s;
  s.name = "Mixed.Case.Example";
  Bytes q = make_query(s);
  Bytes r = _build_nxdomain(q);
  ASSERT_EQ(r.size(), q.size());
  EXPECT_EQ(get16(r, 2), 0x8183);
  EXPECT_EQ(get16(r, 10), 0);
  // The question is echoed as sent, letter case included.
  EXPECT_EQ(Bytes(r.begin() + 12, r.end()), Bytes(q.begin() + 12, q.end()));
}

TEST(BuildError, KeepsOtherFlagsAndDropsOtherSections) {
  struct Case {
    std::uint16_t query_flags;
    std::uint16_t nx_flags;
  };
  // AD, CD, OPCODE 2, AA/TC/Z and an old RCODE in the query.
  for (auto c : std::vector<Case>{{0x0130, 0x81B3}, {0x1100, 0x9183}, {0x0640, 0x86C3}, {0x010F, 0x8183},
                                  {0x0000, 0x8083}}) {
    QuerySpec s;
    s.flags = c.query_flags;
    s.ancount = 2;
    s.nscount = 1;
    Bytes r = _build_nxdomain(make_query(s));
    EXPECT_EQ(get16(r, 2), c.nx_flags) << std::hex << c.query_flags;
    EXPECT_EQ(get16(r, 6), 0);
    EXPECT_EQ(get16(r, 8), 0);
  }
}

TEST(BuildError, UnreadableQueries) {
  Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(_build_nxdomain(five), five);
  EXPECT_EQ(_build_servfail(Bytes{}), Bytes{});

  // A compressed question keeps QDCOUNT and everything after the header; ARCOUNT becomes 0.
  QuerySpec s;
  s.edns_size = 1232;
  Bytes q = make_query(s);
  q[12] = 0xC0;
  q[5] = 7;  // QDCOUNT as received
  Bytes r = _build_nxdomain(q);
  ASSERT_EQ(r.size(), q.size());
  EXPECT_EQ(get16(r, 2), 0x8183);
  EXPECT_EQ(get16(r, 4), 7);
  EXPECT_EQ(get16(r, 10), 0);
  EXPECT_EQ(Bytes(r.begin() + 12, r.end()), Bytes(q.begin() + 12, q.end()));

  Bytes header_only(q.begin(), q.begin() + 12);
  EXPECT_EQ(_build_nxdomain(header_only).size(), 12u);
}

}  // namespace
}  // namespace hw::dns
