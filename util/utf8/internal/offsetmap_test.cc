/*
 * Checks an offset map from several sides: mapping in both directions, clamping, the debug text,
 * the serialized form, character boundaries, composition, copies and moves, and death on bad text.
 * Sample() supplies the six-byte source and eight-byte target that several cases share, while the
 * others build small maps edit by edit. Edits are appended from left to right, so the order of the
 * Copy, Delete and Insert calls fixes the offsets expected afterwards.
 */
#include "util/utf8/internal/offsetmap.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Source bytes 0 to 2 stay in place, 3 and 4 are dropped, target bytes 3 to 6 are new, and source
// byte 5 lands at target 7.
OffsetMap Sample() {
  OffsetMap map;
  map.Copy(3);
  map.Delete(2);
  map.Insert(4);
  map.Copy(1);
  return map;
}

TEST(OffsetMapTest, MapsBothWays) {
  OffsetMap map = Sample();
  EXPECT_EQ(map.MapForward(0), 0);
  EXPECT_EQ(map.MapForward(4), 3);  // inside the deletion
  EXPECT_EQ(map.MapForward(5), 7);
  // Offsets outside the text clamp to its ends: -1 to 0, and 100 to the target length, 3 + 4 + 1 =
  // 8.
  EXPECT_EQ(map.MapForward(-1), 0);
  EXPECT_EQ(map.MapForward(100), 8);
  EXPECT_EQ(map.MapBack(5), 5);  // inside the insertion
  EXPECT_EQ(map.MapBack(8), 6);
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: =3 -2 +4 =1}");
  map.Copy(2);
  EXPECT_EQ(map.MapForward(8), 10);  // a change drops the cached iterator
}

TEST(OffsetMapTest, EmptyMap) {
  OffsetMap map;
  EXPECT_EQ(map.MapForward(0), 0);
  EXPECT_EQ(map.MapForward(5), 0);
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits:}");
  map = Sample();
  map.Clear();
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits:}");
}

TEST(OffsetMapTest, SerializesAndRebuilds) {
  const std::string serialized = Sample().Serialize();
  EXPECT_EQ(serialized, std::string("OffEdits1\x04\x03\xD0\xC4\x01", 14));
  EXPECT_EQ(OffsetMap(serialized).DebugString(), Sample().DebugString());
}

struct EntryCase {
  void (*build)(OffsetMap*);
  // The bytes expected after the OffEdits1 header: the entry count first, then the entries.
  std::string entries;
  std::string debug;
};

TEST(OffsetMapTest, EntryEncodings) {
  const std::vector<EntryCase> cases = {
      {[](OffsetMap* m) { m->Copy(190); }, "\x01\xBE", "=190"},
      {[](OffsetMap* m) { m->Copy(191); }, "\x01\xBF\xBF\x01", "=191"},
      {[](OffsetMap* m) { m->Delete(1); }, "\x01\xC8", "-1"},
      {[](OffsetMap* m) { m->Insert(5); }, "\x01\xC5", "+5"},
      {[](OffsetMap* m) {
         // A replacement packs both lengths into one byte, 0xC0 | old << 3 | new, so 2->3 is 0xD3.
         // A length field of 7 says that a varint follows: 9 gives 0xF9 0x09, and 200 gives 0xCF
         // 0xC8 0x01.
         icu::Edits edits;
         edits.addReplace(2, 3);
         edits.addReplace(9, 1);
         edits.addReplace(1, 200);
         m->AppendEdits(edits);
       },
       std::string("\x03\xD3\xF9\x09\xCF\xC8\x01", 7), "2->3 9->1 1->200"},
  };
  for (const EntryCase& c : cases) {
    OffsetMap map;
    c.build(&map);
    EXPECT_EQ(map.Serialize(), "OffEdits1" + c.entries) << c.debug;
    EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: " + c.debug + "}");
    EXPECT_EQ(OffsetMap(map.Serialize()).DebugString(), map.DebugString());
  }
}

TEST(OffsetMapTest, CharacterBoundaries) {
  OffsetMap map;
  map.Copy(4);
  const std::string text = "a\xE2\x82\xAC";
  // Offset 2 falls inside the three-byte rune that starts at 1, so the result backs up to 1.
  EXPECT_EQ(map.MapForwardToCharBoundary(2, text), 1);
  EXPECT_EQ(map.MapForwardToCharBoundary(4, text), 4);
  EXPECT_EQ(map.MapForwardToCharBoundary(0, text), 0);
  EXPECT_EQ(map.MapBackToCharBoundary(3, text), 1);
  EXPECT_EQ(map.MapForwardToCharBoundary(1, "\x80\x80"), 0);
}

TEST(OffsetMapTest, Compose) {
  OffsetMap earlier, later, result;
  earlier.Copy(2);
  earlier.Insert(2);
  earlier.Copy(1);
  later.Copy(4);
  // Refused because earlier produces 2 + 2 + 1 = 5 bytes while later expects 4.
  EXPECT_FALSE(ComposeOffsetMap(later, earlier, &result));

  OffsetMap copy3, delete_then_copy;
  copy3.Copy(3);
  delete_then_copy.Delete(1);
  delete_then_copy.Copy(2);
  EXPECT_TRUE(ComposeOffsetMap(delete_then_copy, copy3, &result));
  EXPECT_EQ(result.MapForward(0), 0);
  EXPECT_EQ(result.MapForward(1), 0);
  EXPECT_EQ(result.MapForward(3), 2);
}

// A copy or a move maps through its own edits, whatever the source's cached
// iterator pointed at and whatever becomes of the source afterwards: changed,
// or destroyed with a different map built in its storage.
TEST(OffsetMapTest, CopiesAndMovesMapThroughTheirOwnEdits) {
  const struct {
    const char* name;
    OffsetMap (*make)(OffsetMap& source);
  } kMakers[] = {
      {"copy-constructed", [](OffsetMap& source) { return OffsetMap(source); }},
      {"copy-assigned",
       [](OffsetMap& source) {
         OffsetMap map;
         map = source;
         return map;
       }},
      {"move-constructed", [](OffsetMap& source) { return OffsetMap(std::move(source)); }},
      {"move-assigned",
       [](OffsetMap& source) {
         OffsetMap map;
         map = std::move(source);
         return map;
       }},
  };
  for (const auto& maker : kMakers) {
    std::optional<OffsetMap> source(Sample());
    ASSERT_EQ(source->MapForward(0), 0);  // the source now caches an iterator
    OffsetMap map = maker.make(*source);
    source->Clear();
    source->Copy(5);
    source->Insert(3);
    source->Copy(5);
    // Sample's edits send 4 to 3, while the source's new edits keep it at 4, so a map still
    // reading the source would give itself away.
    EXPECT_EQ(map.MapForward(4), 3) << maker.name;
    EXPECT_EQ(source->MapForward(4), 4) << maker.name;
    source.reset();
    // The optional builds the new map in the storage of the old one, so a pointer left over from
    // the copy or move would now reach these edits.
    source.emplace();
    source->Copy(1);
    source->Delete(7);
    source->Copy(5);
    EXPECT_EQ(map.MapBack(8), 6) << maker.name;
  }
}

TEST(OffsetMapDeathTest, RejectsForeignOrTruncatedText) {
  EXPECT_DEATH(OffsetMap("OffEdits"), "OffEdits1");
  EXPECT_DEATH(OffsetMap("NotEdits1\x01\x03"), "OffEdits1");
  // Announces three entries but holds one; and a varint that runs off the end.
  EXPECT_DEATH(OffsetMap(std::string("OffEdits1\x03\x05", 11)), "ends early");
  EXPECT_DEATH(OffsetMap(std::string("OffEdits1\x01\xBF\xFF\xFF", 13)), "ends early");
}

}  // namespace
