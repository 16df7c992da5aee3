// The catalogue kvnserver sends at the end of a local session: the record
// readers pass over, and the pieces it travels in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byteorder.h"
#include "net/packet.h"
#include "tape/records.h"
#include "tools/kvnserver/local_device.h"
#include "tools/kvnserver/session_walk.h"

namespace {

// The size follows from the sequence number, 10 * seq, so row 0 stands for an object of size 0 and
// row 1 prints 10.
kvn::ObjectRow Row(int64_t seq, std::string path, int64_t chunk, int64_t offset) {
  kvn::ObjectRow r;
  r.seq = seq;
  r.path = std::move(path);
  r.kind = "file";
  r.size = 10 * seq;
  r.chunk = chunk;
  r.offset = offset;
  return r;
}

TEST(Catalogue, ListingNamesEveryObjectAtItsPositionWithItsSeparatorsEscaped) {
  const std::vector<kvn::ObjectRow> rows = {Row(0, "/r", 0, 512), Row(1, "/r/odd\tname\nwith\\", 3, 1536)};
  // The last column comes from the third argument, one name per row, and not from the row's path:
  // row 0 has the path /r, yet its line ends in an empty name. In row 1 the tab, newline and
  // backslash each become two characters, so a line still splits cleanly at its tabs.
  const std::string text = kvn::CatalogueListing(7, rows, {"", rows[1].path});
  EXPECT_EQ(text,
            "didaziv catalogue 1\tsession 7\tobjects 2\n"
            "0\t0\t512\tfile\t0\t\n"
            "1\t3\t1536\tfile\t10\t/r/odd\\tname\\nwith\\\\\n");
}

// The record lies in a session as any object's does, and the walk knows it
// for the catalogue; the pieces put together give it back, each within the
// agent's buffer, 1 first, 2 after, 5 last and empty.
TEST(Catalogue, RecordWalksAsThePassOverRecordAndTravelsInPieces) {
  std::string listing;
  // 208890 bytes in all, more than 16 bits can count, so a piece that holds the whole record needs
  // both halves of the size in its header.
  for (int i = 0; i < 20000; ++i) listing += "line " + std::to_string(i) + "\n";
  const std::vector<uint8_t> record = kvn::CatalogueRecord(listing);
  ASSERT_EQ(record.size() % RECORD_ALIGN, 0u);

  // The smallest session around the record: a header that is zero but for its signature, then the
  // record, then the trailer.
  std::vector<uint8_t> media(PACKED_SESSION_HEADER_SIZE, 0);
  dz::put_le32(media.data(), SESSION_HEADER_SIGNATURE);
  media.insert(media.end(), record.begin(), record.end());
  FILE_HEADER trailer{};
  InitNetworkSessionTrailer(&trailer);
  std::vector<uint8_t> t(PACKED_FILE_HEADER_SIZE);
  PackFileHeader(trailer, TAPE_FORMAT_UFF, t);
  media.insert(media.end(), t.begin(), t.end());
  kvn::WalkedSession w;
  ASSERT_TRUE(kvn::WalkSession(media, TAPE_FORMAT_UFF, &w)) << w.error;
  ASSERT_EQ(w.objects.size(), 1u);
  EXPECT_TRUE(kvn::IsCatalogueRecord(w.objects[0]));
  ASSERT_EQ(w.objects[0].streams.size(), 1u);
  EXPECT_EQ(w.objects[0].streams[0].header.dwStreamID, STREAM_ID_PASS_OVER);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(media.data() + w.objects[0].streams[0].dataOffset),
                        listing.size()),
            listing);

  struct Case {
    size_t piece;
    std::vector<int> subs;
  };
  const size_t n = record.size();
  // A piece size of exactly n takes the record whole with no empty 2 after it, n - 1 leaves a
  // single byte for a 2, and n / 3 + 1 is just over a third, so three pieces are enough.
  const Case kCases[] = {{kvn::kCataloguePiece, {1, 5}}, {n, {1, 5}}, {n - 1, {1, 2, 5}}, {n / 3 + 1, {1, 2, 2, 5}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.piece);
    const std::vector<uint8_t> out = kvn::CatalogueExchange(record, c.piece);
    std::vector<int> subs;
    std::vector<uint8_t> joined;
    for (size_t at = 0; at + TLI_HEADER_SIZE <= out.size();) {
      const TLI_HEADER h = UnpackTliHeader(out.data() + at);
      // status carries the high 16 bits: 200000 bytes would come as 3 and 3392.
      const size_t size = size_t(h.status) * 65536 + h.blkOffset;
      at += TLI_HEADER_SIZE;
      ASSERT_LE(size, c.piece);
      // Has to hold before the insert below, which would otherwise read past the end of out.
      ASSERT_LE(at + size, out.size());
      subs.push_back(h.command);
      joined.insert(joined.end(), out.begin() + at, out.begin() + at + size);
      at += size;
      if (h.command == 5) {
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(at, out.size()) << "nothing after the end";
      }
    }
    EXPECT_EQ(subs, c.subs);
    EXPECT_TRUE(joined == record);
  }
  // Not even an empty 1 goes ahead of the 5: the size leaves room for one header only.
  EXPECT_EQ(kvn::CatalogueExchange({}).size(), TLI_HEADER_SIZE) << "an empty catalogue is the end alone";
}

}  // namespace
