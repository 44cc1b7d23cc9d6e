// Message content held in memory or, past the store's threshold, in an
// unnamed file: every size around the threshold and the write buffer comes
// back byte for byte, whatever the pieces it was written in, through Read,
// View and a message's MapContent/ReadContent; the folder never shows a
// file; a folder that cannot take a file fails the content, never the bytes.
#include "standins/exchange/mailmsg/content_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/temp_folder.h"

namespace velmoran::exchange::mailmsg {
namespace {

using plat::com::ComPtr;

std::vector<BYTE> RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<BYTE> bytes(size);
  for (BYTE& b : bytes) b = static_cast<BYTE>(random());
  return bytes;
}

std::vector<BYTE> ReadAll(const ContentBytes& c) {
  std::vector<BYTE> out(c.size());
  EXPECT_TRUE(c.Read(0, out.data(), out.size()));
  return out;
}

TEST(ContentBytes, PastTheThresholdInAFileAndBackByteForByte) {
  test::TempFolder folder("content");
  ASSERT_FALSE(folder.empty());
  constexpr size_t kThreshold = 1000;
  const ContentStore store{folder.string(), kThreshold};
  const size_t buffer = ContentWriter::kWriteBufferBytes;
  for (size_t size : {size_t{0}, kThreshold - 1, kThreshold, kThreshold + 1, buffer - 1, buffer, buffer + kThreshold,
                      3 * buffer + 7}) {
    for (size_t piece : {size_t{1}, size_t{777}, buffer + 1}) {
      if (piece == 1 && size > 4 * kThreshold) continue;  // a byte at a time only for the small ones
      const std::vector<BYTE> bytes = RandomBytes(size, static_cast<unsigned>(size + piece));
      ContentWriter writer(store);
      for (size_t at = 0; at < size; at += piece)
        ASSERT_TRUE(writer.Append(bytes.data() + at, std::min(piece, size - at)));
      std::shared_ptr<ContentBytes> c = writer.Finish();
      const std::string what = std::to_string(size) + " bytes in pieces of " + std::to_string(piece);
      ASSERT_TRUE(c) << what;
      EXPECT_EQ(c->onFile(), size > kThreshold) << what;
      EXPECT_EQ(c->size(), size) << what;
      EXPECT_EQ(ReadAll(*c), bytes) << what;
      std::shared_ptr<const BYTE> view = c->View();
      ASSERT_TRUE(view) << what;
      EXPECT_EQ(std::vector<BYTE>(view.get(), view.get() + size), bytes) << what;
      if (size > 10) {
        std::vector<BYTE> middle(5);
        ASSERT_TRUE(c->Read(size / 2, middle.data(), 5)) << what;
        EXPECT_EQ(middle, std::vector<BYTE>(bytes.begin() + size / 2, bytes.begin() + size / 2 + 5)) << what;
      }
      BYTE past = 0;
      EXPECT_FALSE(c->Read(size, &past, 1)) << what;
      EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << what << ": files have no names";
    }
  }
  // A copy goes the same way.
  const std::vector<BYTE> large = RandomBytes(5000, 9);
  std::shared_ptr<ContentBytes> copy = ContentBytes::Copy(large.data(), large.size(), store);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->onFile());
  EXPECT_EQ(ReadAll(*copy), large);
  EXPECT_FALSE(ContentBytes::Copy(large.data(), 10, store)->onFile());
}

TEST(ContentBytes, AFolderThatTakesNoFileFailsTheContent) {
  const ContentStore store{"/nonexistent/velmoran-content", 10};
  ContentWriter writer(store);
  EXPECT_TRUE(writer.Append("0123456789", 10));
  EXPECT_FALSE(writer.Append("more", 4));
  EXPECT_FALSE(writer.Finish());
  const std::vector<BYTE> bytes(20, 'x');
  EXPECT_FALSE(ContentBytes::Copy(bytes.data(), bytes.size(), store));
}

// A message over content in a file: mapped and read like one in memory,
// written into memory (the file stays as it is for views and forks), and a
// long replacement goes into a file of the message's store.
TEST(ContentBytes, MessageOverContentInAFile) {
  test::TempFolder folder("content");
  ASSERT_FALSE(folder.empty());
  MessageLimits limits;
  limits.contentStore = {folder.string(), 100};
  const std::vector<BYTE> bytes = RandomBytes(4000, 3);
  ContentWriter writer(limits.contentStore);
  ASSERT_TRUE(writer.Append(bytes.data(), bytes.size()));
  std::shared_ptr<ContentBytes> content = writer.Finish();
  ASSERT_TRUE(content && content->onFile());
  ComPtr<MailMessage> m;
  ASSERT_EQ(MailMessage::CreateFromContent({"s@x.test", {"a@x.test"}, {}}, content, nullptr, limits, &m), S_OK);
  BYTE* view = nullptr;
  DWORD size = 0;
  ASSERT_EQ(m->MapContent(false, &view, &size), S_OK);
  EXPECT_EQ(std::vector<BYTE>(view, view + size), bytes);
  std::vector<BYTE> read(bytes.size());
  DWORD got = 0;
  ASSERT_EQ(m->ReadContent(0, size, &got, read.data()), S_OK);
  EXPECT_EQ(read, bytes);

  DWORD written = 0;
  ASSERT_EQ(m->WriteContent(0, 2, &written, reinterpret_cast<const BYTE*>("ZZ")), S_OK);
  EXPECT_FALSE(m->contentBytes()->onFile());
  EXPECT_EQ(std::vector<BYTE>(view, view + size), bytes) << "the view stays";
  EXPECT_EQ(m->UnmapContent(view), S_OK);
  EXPECT_EQ(ReadAll(*content), bytes);

  ASSERT_EQ(m->ReplaceContent(bytes.data(), 50), S_OK);
  EXPECT_FALSE(m->contentBytes()->onFile());
  ASSERT_EQ(m->ReplaceContent(bytes.data(), 3000), S_OK);
  EXPECT_TRUE(m->contentBytes()->onFile());
  EXPECT_EQ(*m->content(), std::vector<BYTE>(bytes.begin(), bytes.begin() + 3000));
}

}  // namespace
}  // namespace velmoran::exchange::mailmsg
