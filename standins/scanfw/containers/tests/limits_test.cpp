// The request budget: nesting, unpacked size counted as produced, long names,
// member counts, a decompression bomb, 1,000-deep nesting, the stop
// predicate, and what an exception leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/archive_fixtures.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace velmoran::containers::test {
namespace {

constexpr const char* kNestingText = "Exceeded maximum nesting level";
constexpr const char* kSizeText = "Too high compression ratio. Archive might be broken";
constexpr const char* kMembersText = "Exceeded maximum number of files in archive";

TEST(Limits, NestingAtTheLimitAndOneAbove) {
  const std::string test = scanfw::StandardTestFile();
  struct Case {
    uint32_t limit;
    int levels;
    BudgetStop stop;
  } cases[] = {
      {3, 3, BudgetStop::kNone},
      {3, 4, BudgetStop::kDepth},
      {1, 1, BudgetStop::kNone},
      {1, 2, BudgetStop::kDepth},
      // 0 and anything above the hard cap mean the hard cap.
      {0, static_cast<int>(kHardMaxDepth), BudgetStop::kNone},
      {0, static_cast<int>(kHardMaxDepth) + 1, BudgetStop::kDepth},
      {1000, static_cast<int>(kHardMaxDepth) + 1, BudgetStop::kDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", " << c.levels << " zips");
    BudgetLimits limits;
    limits.depth = c.limit;
    ScanBudget budget(limits);
    Walked w = WalkBytes(NestedZips(c.levels, test), budget);
    EXPECT_EQ(budget.Stopped(), c.stop);
    if (c.stop == BudgetStop::kNone) {
      EXPECT_TRUE(w.Holds(test));
      EXPECT_EQ(budget.SuspicionText(), nullptr);
    } else {
      // The zip past the limit is handed over as plain bytes.
      EXPECT_FALSE(w.Holds(test));
      EXPECT_EQ(w.packetTypes.back(), kPacketPlain);
      EXPECT_STREQ(budget.SuspicionText(), kNestingText);
    }
  }
}

TEST(Limits, UnpackedSizeCountsWhatIsProduced) {
  const uint64_t limit = 100000;
  // The zip says its member holds 10 bytes; it inflates to 300000.
  std::string liar = Zip({{"small.txt", std::string(300000, 'x')}});
  const size_t cd = liar.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  liar[cd + 24] = 10;
  liar[cd + 25] = liar[cd + 26] = liar[cd + 27] = 0;
  struct Case {
    const char* what;
    std::string zip;
    int64_t unpacked;
    BudgetStop limit;
  } cases[] = {
      {"at the limit", Zip({{"m.bin", std::string(limit, 'a')}}), static_cast<int64_t>(limit), BudgetStop::kNone},
      {"one byte above", Zip({{"m.bin", std::string(limit + 1, 'a')}}), static_cast<int64_t>(limit + 1),
       BudgetStop::kMemberSize},
      {"far above", Zip({{"m.bin", std::string(5 * limit, 'a')}}), static_cast<int64_t>(limit + 1),
       BudgetStop::kMemberSize},
      {"declared small", liar, static_cast<int64_t>(limit + 1), BudgetStop::kMemberSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BudgetLimits limits;
    limits.memberBytes = limit;
    ScanBudget budget(limits);
    OpenResult r = Open(std::make_shared<MemorySource>(c.zip), "x.zip", OpenOptions{}, budget);
    ASSERT_TRUE(r.object);
    MemberRecord rec;
    ASSERT_TRUE(r.object->FirstMember(&rec));
    EXPECT_EQ(rec.unpackedSize, c.unpacked);
    EXPECT_EQ(rec.limit, c.limit);
    EXPECT_EQ(budget.Stopped(), c.limit);
    auto member = r.object->OpenMember(OpenOptions{});
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Size(), c.unpacked);
    if (c.limit != BudgetStop::kNone) {
      EXPECT_STREQ(budget.SuspicionText(), kSizeText);
      // Nothing more is unpacked for the request.
      EXPECT_FALSE(r.object->NextMember(&rec));
    }
  }
}

TEST(Limits, LongMemberNamesComeThroughWhole) {
  const std::string n258(254, 'n'), n259(255, 'n');
  const std::vector<Entry> entries = {{n258 + ".exe", "a"}, {n259 + ".exe", "b"}, {std::string(5000, 'l'), "c"}};
  for (const char* format : {"zip", "pax"}) {
    SCOPED_TRACE(format);
    ScanBudget budget;
    Walked w = WalkBytes(MakeArchive(format, entries), budget);
    ASSERT_EQ(w.names.size(), 3u);
    EXPECT_EQ(w.names[0].size(), 258u);
    EXPECT_EQ(w.names[1].size(), 259u);
    EXPECT_EQ(w.names[0], n258 + ".exe");
    EXPECT_EQ(w.names[2], std::string(kMaxMemberName, 'l'));  // cut, still longer than any limit
  }
}

TEST(Limits, MembersAreCountedPerRequest) {
  std::vector<Entry> many;
  for (int i = 0; i < 30; ++i) many.push_back({std::string("m") + std::to_string(i), "x"});
  BudgetLimits limits;
  limits.members = 10;
  ScanBudget budget(limits);
  // Two containers of one request share the count.
  Walked w = WalkBytes(Zip({{"a.zip", Zip(std::vector<Entry>(many.begin(), many.begin() + 5))},
                            {"b.zip", Zip(many)}}),
                       budget);
  EXPECT_EQ(w.names.size(), 10u);
  EXPECT_EQ(budget.MembersListed(), 11u);
  EXPECT_EQ(budget.Stopped(), BudgetStop::kMembers);
  EXPECT_STREQ(budget.SuspicionText(), kMembersText);
}

TEST(Limits, BytesProducedAreCountedPerRequest) {
  BudgetLimits limits;
  limits.totalBytes = 150000;
  ScanBudget budget(limits);
  // Two containers of one request draw on one total.
  Walked w = WalkBytes(Zip({{"a.zip", Zip({{"a.bin", std::string(100000, 'a')}})},
                            {"b.zip", Zip({{"b.bin", std::string(100000, 'b')}})}}),
                       budget, nullptr, nullptr, false);
  EXPECT_EQ(budget.Stopped(), BudgetStop::kTotalBytes);
  EXPECT_EQ(budget.ProducedBytes(), 150000u);
  EXPECT_STREQ(budget.SuspicionText(), kSizeText);
}

TEST(Limits, ADecompressionBombEndsAtTheExpansionLimit) {
  // 16 x 16 x 16 leaves of 32 MiB of zeros: 128 GiB from a few KB.
  std::string level = Zip({{"zeros.bin", std::string(32u << 20, '\0')}});
  for (int i = 0; i < 3; ++i) {
    std::vector<Entry> copies;
    for (int k = 0; k < 16; ++k) copies.push_back({"part" + std::to_string(k) + ".zip", level});
    level = Zip(copies);
  }
  ASSERT_LT(level.size(), 64u * 1024u);
  const size_t fds = OpenDescriptors();
  const auto start = std::chrono::steady_clock::now();
  ScanBudget budget;
  Walked w = WalkBytes(level, budget, nullptr, nullptr, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bomb of %zu bytes: %zu members, %llu bytes produced, %.3f s\n", level.size(), w.names.size(),
              static_cast<unsigned long long>(budget.ProducedBytes()), seconds);
  EXPECT_EQ(budget.Stopped(), BudgetStop::kRatio);
  EXPECT_STREQ(budget.SuspicionText(), kSizeText);
  EXPECT_LE(budget.ProducedBytes(), kExpansionFloor);
  EXPECT_LT(w.names.size(), 10u);
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(Limits, AThousandLevelsEndAtTheHardCap) {
  std::string mail = "Subject: innermost\r\n\r\nbody\r\n";
  for (int i = 0; i < 1000; ++i)
    mail = "Subject: level " + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n" + mail;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"zips", NestedZips(1000, "innermost")}, {"mails", mail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    ScanBudget budget;
    Walked w = WalkBytes(c.bytes, budget, nullptr, nullptr, false);
    std::printf("1000 nested %s: %zu members, %.3f s\n", c.what, w.names.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(budget.Stopped(), BudgetStop::kDepth);
    EXPECT_STREQ(budget.SuspicionText(), kNestingText);
    EXPECT_EQ(w.deepest, kHardMaxDepth);
  }
}

TEST(Limits, TheStopPredicateEndsUnpacking) {
  int asked = 0;
  BudgetLimits limits;
  limits.stop = [&] { return ++asked > 3; };
  ScanBudget budget(limits);
  Walked w = WalkBytes(Zip({{"a", std::string(1u << 20, 'a')}, {"b", "b"}, {"c", "c"}}), budget);
  EXPECT_EQ(budget.Stopped(), BudgetStop::kStopped);
  EXPECT_EQ(budget.SuspicionText(), nullptr);  // the request's own drop or time-out speaks
  EXPECT_LT(w.names.size(), 3u);
}

// A source whose reads throw once a number of them were made.
class ThrowingSource : public IByteSource {
 public:
  ThrowingSource(std::string bytes, int reads) : m_bytes(std::move(bytes)), m_left(reads) {}
  int64_t Size() override { return m_bytes.Size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) override {
    if (m_left-- <= 0) throw std::runtime_error("source failed");
    return m_bytes.ReadAt(offset, buffer, count, done);
  }

 private:
  MemorySource m_bytes;
  int m_left;
};

TEST(Limits, AnExceptionLeavesNoHandleOrWorkFile) {
  velmoran::test::TempRoot root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  const std::string zip =
      Zip({{"big.bin", std::string(3u << 20, 'b')}, {"inner.zip", Zip({{"c.bin", std::string(2u << 20, 'c')}})}});
  const size_t fds = OpenDescriptors();
  int thrown = 0;
  // Fail at every read in turn, until a walk gets through.
  for (int reads = 0; reads < 200; ++reads) {
    BudgetLimits limits;
    limits.workDirectory = work.string();
    ScanBudget budget(limits);
    try {
      OpenResult r = Open(std::make_shared<ThrowingSource>(zip, reads), "x.zip", OpenOptions{}, budget);
      ASSERT_TRUE(r.object);
      Walked w;
      WalkInto(*r.object, w, false);
      break;
    } catch (const std::runtime_error&) {
      ++thrown;
    }
    EXPECT_EQ(OpenDescriptors(), fds) << reads;
    EXPECT_TRUE(fs::is_empty(work)) << reads;
  }
  EXPECT_GT(thrown, 3);
}

TEST(Limits, LargeMembersLiveInUnnamedWorkFiles) {
  velmoran::test::TempRoot root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  BudgetLimits limits;
  limits.workDirectory = work.string();
  ScanBudget budget(limits);
  const std::string big(kMemberMemoryBytes + 1, 'w');
  OpenResult r = Open(std::make_shared<MemorySource>(Zip({{"big.bin", big}, {"small.bin", "s"}})), "x.zip",
                      OpenOptions{}, budget);
  ASSERT_TRUE(r.object);
  const size_t fds = OpenDescriptors();
  MemberRecord rec;
  ASSERT_TRUE(r.object->FirstMember(&rec));
  auto member = r.object->OpenMember(OpenOptions{});
  ASSERT_TRUE(member);
  EXPECT_EQ(OpenDescriptors(), fds + 1);  // the work file, which has no name
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(Contents(*member), big);
  // The member keeps its bytes after the listing moved on and ended.
  ASSERT_TRUE(r.object->NextMember(&rec));
  r.object->EndMembers();
  EXPECT_EQ(Contents(*member), big);
  member.reset();
  EXPECT_EQ(OpenDescriptors(), fds);
}

}  // namespace
}  // namespace velmoran::containers::test
