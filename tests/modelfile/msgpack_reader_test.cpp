/*
 * Checks the layer beneath the record decoders: naming a marker byte, reading the head of one
 * value, limiting what a container may reserve, and skipping a whole value. Each reader test
 * builds its own input and depends on calls moving the Reader forward, so the checks must follow
 * the order in which the values were written.
 */
#include "modelfile/msgpack_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "msgpack_writer.h"

namespace tarvo::msgpack {
namespace {

using tarvo::testing::Mp;

struct MarkerCase {
  int marker;
  const char* name;
};

class MarkerNameTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerNameTest, NamesTheMarker) {
  EXPECT_EQ(marker_name(static_cast<std::uint8_t>(GetParam().marker)), GetParam().name);
}

// Markers that carry a value hold it in their low bits: 0x8f gives 0x8f & 0x0f = 15 and 0xbf gives
// 0xbf & 0x1f = 31. A negative fixint is the byte in two's complement, so 0xe0 is 224 - 256 = -32.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerNameTest,
    ::testing::Values(MarkerCase{0x00, "FixPos(0)"}, MarkerCase{0x7f, "FixPos(127)"},
                      MarkerCase{0x80, "FixMap(0)"}, MarkerCase{0x8f, "FixMap(15)"},
                      MarkerCase{0x93, "FixArray(3)"}, MarkerCase{0xa3, "FixStr(3)"},
                      MarkerCase{0xbf, "FixStr(31)"}, MarkerCase{0xc0, "Null"},
                      MarkerCase{0xc1, "Reserved"}, MarkerCase{0xc2, "False"},
                      MarkerCase{0xc3, "True"}, MarkerCase{0xc4, "Bin8"}, MarkerCase{0xc6, "Bin32"},
                      MarkerCase{0xc7, "Ext8"}, MarkerCase{0xc9, "Ext32"}, MarkerCase{0xca, "F32"},
                      MarkerCase{0xcb, "F64"}, MarkerCase{0xcc, "U8"}, MarkerCase{0xcf, "U64"},
                      MarkerCase{0xd0, "I8"}, MarkerCase{0xd3, "I64"}, MarkerCase{0xd4, "FixExt1"},
                      MarkerCase{0xd8, "FixExt16"}, MarkerCase{0xd9, "Str8"},
                      MarkerCase{0xdb, "Str32"}, MarkerCase{0xdc, "Array16"},
                      MarkerCase{0xdd, "Array32"}, MarkerCase{0xde, "Map16"},
                      MarkerCase{0xdf, "Map32"}, MarkerCase{0xe0, "FixNeg(-32)"},
                      MarkerCase{0xff, "FixNeg(-1)"}));

TEST(MsgpackReaderTest, HeadsOfEveryNumberWidth) {
  Mp mp;
  // Three payload bytes have no fixext form, so ext writes 0xc7, the length 3, the type byte and
  // then the payload.
  mp.u64(0xfedcba9876543210ull).i16(-2).i64(INT64_MIN).f32(0.1f).fixneg(-32).ext(-5, "abc");
  Reader r(mp);
  Head h;
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.unsigned_value, 0xfedcba9876543210ull);
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.signed_value, -2);
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.signed_value, INT64_MIN);
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.float_value, static_cast<double>(0.1f));
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.signed_value, -32);
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.family, Family::Ext);
  EXPECT_EQ(h.length, 3u);
  EXPECT_EQ(r.remaining(), 3u);  // the type byte belongs to the header
}

// All open containers together reserve at most as many bytes as are left,
// however large the counts they declare.
TEST(MsgpackReaderTest, ReservationsStayWithinTheInput) {
  const std::string bytes(100, '\0');
  Reader r(bytes);
  EXPECT_EQ(r.begin_elements(0xffffffffu, 8), 12u);  // 96 of 100 bytes
  r.next_element();
  EXPECT_EQ(r.begin_elements(0xffffffffu, 8), 0u);  // the outer count already claims every byte

  Reader fresh(bytes);
  EXPECT_EQ(fresh.begin_elements(10, 8), 10u);
  // Takes one of the ten promised elements. The nine still to come need at least a byte each,
  // which leaves 100 - 9 = 91 for a nested container.
  fresh.next_element();
  EXPECT_EQ(fresh.begin_elements(0xffffffffu, 1), 91u);  // 100 bytes, 9 promised elsewhere

  const std::string big(std::size_t{4} << 20, '\0');
  Reader large(big);
  // Without the cap, 4 MiB would allow 524288 elements of 8 bytes; with it the answer is 131072.
  EXPECT_EQ(large.begin_elements(0xffffffffu, 8), (std::size_t{1} << 20) / 8);  // the 1 MiB cap
}

TEST(MsgpackReaderTest, SkipsValuesOfEveryKindWithoutCheckingStrings) {
  Mp mp;
  // The skipped map has a str key that is not UTF-8 with a bin value, then an extension key with
  // the value [[], {nil: 1.5}]. Reading 42 afterwards proves that the skip ended exactly on the
  // map's last byte.
  mp.map(2).str("\xff\xfe").bin(std::string_view("\x00\x01", 2));
  mp.ext(7, "12345678").array(2).array(0).map(1).nil()
      .f64(1.5).u8(42);
  Reader r(mp);
  ASSERT_TRUE(skip_value(r)) << r.error();
  Head h;
  ASSERT_TRUE(r.read_head(h));
  EXPECT_EQ(h.unsigned_value, 42u);
}

}  // namespace
}  // namespace tarvo::msgpack
