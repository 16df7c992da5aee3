// The record checks of verify through a small window over a media reader
// (how sealed sessions too large to open whole are walked) find what they
// find on the session in memory: the same lines, damaged or sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>

#include "support/test_support.h"
#include "tape/records.h"
#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/seal.h"
#include "tools/kvnserver/verify.h"

namespace {

std::string Lines(const std::function<int64_t(FILE*)>& check, int64_t* found) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  *found = check(out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(VerifyWindow, AWindowedWalkFindsWhatTheWholeOneFinds) {
  dztest::TempDir tmp;
  const std::string src = tmp / "src", store = tmp / "store";
  mkdir(src.c_str(), 0755);
  for (int i = 0; i < 6; ++i) {
    std::string text;
    for (int line = 0; line < 400 * (i + 1); ++line) text += "line " + std::to_string(line) + " of " + std::to_string(i) + "\n";
    dztest::WriteFile(src + "/f" + std::to_string(i), text);
  }
  auto r = dztest::Run({DZ_BIN_DIR "/kvnserver", "--data", store, "--quiet", "backup", "--compress", "--crc", src},
                       {"KVN_DATA="});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string media = dztest::ReadFile(store + "/media/session-000001.kvn");
  ASSERT_GT(media.size(), 8192u);
  // Sound, then one byte changed at places that fall in headers, compressed
  // blocks and trailers alike.
  // (No catalogue is asked: every record counts as one it lacks.)
  int64_t sound = -1, damaged = 0;
  for (size_t at : {size_t(0), size_t(1600), media.size() / 3, media.size() / 2, media.size() * 2 / 3,
                    media.size() - 1200}) {
    SCOPED_TRACE(at);
    std::string bytes = media;
    if (at) bytes[at] ^= 0x21;
    const std::string file = tmp / "copy.kvn";
    unlink(file.c_str());
    dztest::WriteFile(file, bytes);
    std::span<const uint8_t> m(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    int64_t whole = 0, windowed = 0;
    const std::string expect = Lines([&](FILE* out) { return kvn::CheckSessionRecords(m, TAPE_FORMAT_UFF, true, out); }, &whole);
    kvn::MediaReader mr;
    std::string err;
    ASSERT_TRUE(mr.Open(file, &err)) << err;
    kvn::ReaderBytes window(mr, 700);  // far less than a record: refilled at nearly every step
    const std::string got =
        Lines([&](FILE* out) { return kvn::CheckSessionRecords(window, TAPE_FORMAT_UFF, true, out); }, &windowed);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(windowed, whole);
    if (!at) sound = whole;
    else damaged += whole > sound;
  }
  EXPECT_GE(damaged, 4);
}

}  // namespace

namespace {

// A sealed session whose records are damaged under valid seals (the stream
// altered, then sealed again with the store's key): verify finds the same
// damage walking it through a window as opened whole.
TEST(VerifyWindow, ASealedSessionWalkedThroughAWindowFindsTheSameDamage) {
  dztest::TempDir tmp;
  const std::string src = tmp / "src", store = tmp / "store", key = tmp / "store.key";
  mkdir(src.c_str(), 0755);
  std::mt19937 rng(7);  // data that do not compress away
  for (int i = 0; i < 4; ++i) {
    std::string text;
    for (int line = 0; line < 4000 * (i + 1); ++line) text += std::to_string(rng()) + "\n";
    dztest::WriteFile(src + "/f" + std::to_string(i), text);
  }
  auto kvn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {DZ_BIN_DIR "/kvnserver", "--data", store, "--quiet", "--key-file", key});
    return dztest::Run(args, {"KVN_DATA="});
  };
  ASSERT_EQ(kvn({"init", "--encrypt"}).status, 0);
  auto r = kvn({"backup", "--compress", "--crc", src});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  kvn::StoreKeys keys;
  std::string err;
  ASSERT_TRUE(kvn::LoadStoreKeys(store, kvn::KeySource{key, ""}, &keys, &err)) << err;
  const std::string media = store + "/media/session-000001.kvn";
  std::vector<uint8_t> plain;
  ASSERT_TRUE(kvn::LoadSessionBytes(media, &keys.seal, 1, &plain, &err)) << err;
  ASSERT_GT(plain.size(), 3 * kvn::kSealChunk);
  auto verify = [&](uint64_t openedWhole, int64_t* rc) {
    kvn::Catalog catalog;
    catalog.SetKey(keys.catalogHex);
    EXPECT_TRUE(catalog.Open(store, false)) << catalog.error();
    kvn::VerifyOptions opts;
    opts.readData = true;
    opts.seal = &keys.seal;
    opts.openedWhole = openedWhole;
    return Lines([&](FILE* out) { return kvn::VerifyStore(catalog, store, opts, out); }, rc);
  };
  int64_t whole = -1, windowed = -1;
  EXPECT_EQ(verify(0, &windowed), verify(kvn::kVerifyOpenedWhole, &whole));
  EXPECT_EQ(whole, 0);
  EXPECT_EQ(windowed, 0);
  // Bytes changed in the middle of the stream and near its end, sealed again.
  plain[plain.size() / 2] ^= 0x21;
  plain[plain.size() - 2000] ^= 0x21;
  unlink(media.c_str());
  {
    kvn::MediaWriter w;
    ASSERT_TRUE(w.Open(media, &keys.seal, 1));
    w.Append(plain.data(), plain.size());
    ASSERT_TRUE(w.Close()) << w.error();
  }
  const std::string expect = verify(kvn::kVerifyOpenedWhole, &whole);
  EXPECT_EQ(whole, 1) << expect;
  EXPECT_EQ(verify(0, &windowed), expect);
  EXPECT_EQ(windowed, 1);
  EXPECT_EQ(expect.find("sealed chunk"), std::string::npos) << "the seals hold: " << expect;
}

}  // namespace
