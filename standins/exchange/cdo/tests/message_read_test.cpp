// Stored messages read, edited and saved back: parts and their content,
// edits that leave the other parts byte for byte, an embedded message
// written back into its part, and a store item that a save interrupted by
// kill -9 leaves old or new, never mixed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "standins/exchange/cdo/cdo.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::cdo {
namespace {

using plat::com::ComPtr;

const std::string kAttachment =
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Disposition: attachment;\r\n\tfilename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "YWFhYQ==\r\n";
const std::string kNamedText = "Content-Type: text/plain; charset=us-ascii; name=\"notes.txt\"\r\n\r\nsome notes\r\n";
const std::string kMail = "From: =?utf-8?q?J=C3=B6rg?= <j@example.test>\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\npreamble\r\n--m\r\n"
                          "Content-Type: text/plain\r\n\r\nhello\r\n--m\r\n" +
                          kAttachment + "--m\r\n" + kNamedText + "--m--\r\nepilogue\r\n";

ComPtr<IMessage> Open(const std::string& text) {
  ComPtr<IMessage> message;
  EXPECT_EQ(CreateMessage(CLSID_Message, IID_IMessage, message.put_void()), S_OK);
  ComPtr<ado::Stream> stream;
  EXPECT_EQ(ado::Stream::Create(&stream), S_OK);
  stream->Open(ado::adModeReadWrite);
  stream->put_Type(ado::adTypeBinary);
  stream->Write(Variant::FromBytes(std::vector<uint8_t>(text.begin(), text.end())));
  ComPtr<IDataSource> source;
  EXPECT_EQ(message->get_DataSource(source.put()), S_OK);
  EXPECT_EQ(source->OpenObject(stream.get(), "_Stream"), S_OK);
  return message;
}

std::string Text(IMessage* message) {
  ComPtr<ado::Stream> stream;
  EXPECT_EQ(message->GetStream(stream.put()), S_OK);
  return std::string(stream->Bytes().begin(), stream->Bytes().end());
}

ComPtr<IBodyPart> Part(IMessage* message, LONG index) {
  ComPtr<IBodyPart> main, part;
  ComPtr<IBodyParts> parts;
  EXPECT_EQ(message->get_BodyPart(main.put()), S_OK);
  EXPECT_EQ(main->get_BodyParts(parts.put()), S_OK);
  EXPECT_EQ(parts->get_Item(index, part.put()), S_OK);
  return part;
}

TEST(MessageRead, CollectionsFollowChangesOfTheirOwnerNotOfTheirParts) {
  velmoran::test::TempRoot root;
  auto message = Open(kMail);
  ComPtr<IBodyPart> main, second;
  ComPtr<IBodyParts> parts, again;
  ASSERT_EQ(message->get_BodyPart(main.put()), S_OK);
  ASSERT_EQ(main->get_BodyParts(parts.put()), S_OK);
  ASSERT_EQ(main->get_BodyParts(again.put()), S_OK);
  LONG count = 0;
  ASSERT_EQ(parts->get_Count(count), S_OK);
  ASSERT_EQ(count, 3);
  // A part's content replaced: its siblings stay where they are.
  ASSERT_EQ(parts->get_Item(2, second.put()), S_OK);
  ComPtr<ado::Stream> content;
  ASSERT_EQ(second->GetDecodedContentStream(content.put()), S_OK);
  ASSERT_EQ(content->Write(Variant::FromBytes({'b', 'b'})), S_OK);
  ASSERT_EQ(content->Flush(), S_OK);
  std::string name;
  ComPtr<IBodyPart> third;
  ASSERT_EQ(parts->get_Item(3, third.put()), S_OK);
  ASSERT_EQ(third->get_FileName(name), S_OK);
  EXPECT_EQ(name, "notes.txt");
  // A part deleted through one collection: the other sees it gone.
  second.reset();
  third.reset();
  ASSERT_EQ(again->Delete(2), S_OK);
  ASSERT_EQ(parts->get_Count(count), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(parts->get_Item(2, third.put()), S_OK);
  ASSERT_EQ(third->get_FileName(name), S_OK);
  EXPECT_EQ(name, "notes.txt");
}

TEST(MessageRead, PartsFieldsAndContent) {
  auto message = Open(kMail);
  std::string from, text;
  ASSERT_EQ(message->get_From(from), S_OK);
  EXPECT_EQ(from, "J\xC3\xB6rg <j@example.test>");
  ASSERT_EQ(message->get_TextBody(text), S_OK);
  EXPECT_EQ(text, "hello");
  auto part = Part(message.get(), 2);
  std::string type, name, encoding;
  part->get_ContentMediaType(type);
  part->get_FileName(name);
  part->get_ContentTransferEncoding(encoding);
  EXPECT_EQ(type, "application/octet-stream");
  EXPECT_EQ(name, "a.bin");
  EXPECT_EQ(encoding, "base64");
  ComPtr<ado::Stream> decoded;
  ASSERT_EQ(part->GetDecodedContentStream(decoded.put()), S_OK);
  EXPECT_EQ(std::string(decoded->Bytes().begin(), decoded->Bytes().end()), "aaaa");
  // Nothing changed: the message is written back as it was read.
  EXPECT_EQ(Text(message.get()), kMail);
}

TEST(MessageRead, EditsLeaveTheOtherPartsByteForByte) {
  auto message = Open(kMail);
  // A temporary type put back restores the field as it was read.
  auto notes = Part(message.get(), 3);
  ASSERT_EQ(notes->put_ContentMediaType("application/octet-stream; name=\"notes.txt\""), S_OK);
  ASSERT_EQ(notes->put_ContentMediaType("text/plain"), S_OK);
  // Part 2 emptied through its content stream, its fields rewritten.
  auto part = Part(message.get(), 2);
  ComPtr<ado::Stream> stream;
  ASSERT_EQ(part->GetDecodedContentStream(stream.put()), S_OK);
  ASSERT_EQ(stream->put_Position(0), S_OK);
  ASSERT_EQ(stream->SetEOS(), S_OK);
  ASSERT_EQ(stream->Flush(), S_OK);
  ComPtr<Fields> fields;
  ASSERT_EQ(part->get_Fields(fields.put()), S_OK);
  ASSERT_EQ(fields->Delete("urn:schemas:mailheader:content-disposition"), S_OK);
  ComPtr<Field> type;
  ASSERT_EQ(fields->get_Item("urn:schemas:mailheader:content-type", type.put()), S_OK);
  type->put_Value(Variant::FromString("text/plain"));
  ASSERT_EQ(fields->Update(), S_OK);
  const std::string text = Text(message.get());
  EXPECT_NE(text.find(kNamedText), std::string::npos);
  EXPECT_NE(text.find("preamble\r\n--m\r\nContent-Type: text/plain\r\n\r\nhello\r\n--m\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a.bin"), std::string::npos);
  EXPECT_NE(text.find("epilogue"), std::string::npos);
  // A header line cannot be smuggled in through a field value.
  type->put_Value(Variant::FromString("text/plain\r\nX-Evil: 1"));
  EXPECT_EQ(fields->Update(), E_INVALIDARG);
}

TEST(MessageRead, AnEmbeddedMessageIsSavedIntoItsPart) {
  const std::string inner = "Subject: inner\r\n\r\ninner body\r\n";
  auto outer = Open("Subject: outer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
                    "--o\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "--o--\r\n");
  auto part = Part(outer.get(), 1);
  ComPtr<IMessage> embedded;
  ASSERT_EQ(CreateMessage(CLSID_Message, IID_IMessage, embedded.put_void()), S_OK);
  ComPtr<IDataSource> source;
  ASSERT_EQ(embedded->get_DataSource(source.put()), S_OK);
  ASSERT_EQ(source->OpenObject(part.get(), "IBodyPart"), S_OK);
  ASSERT_EQ(embedded->put_TextBody("replaced body"), S_OK);
  EXPECT_EQ(Text(outer.get()).find("replaced body"), std::string::npos);  // not before Save
  ASSERT_EQ(source->Save(), S_OK);
  EXPECT_NE(Text(outer.get()).find("replaced body"), std::string::npos);
}

class StoreItem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<store::MailStore> s;
    ASSERT_EQ(store::MailStore::Create("Mailbox Store", store::StoreKind::Mailbox, s), S_OK);
    ASSERT_EQ(s->CreateMailbox("example.test", "john"), S_OK);
    store::StoreUrl inbox;
    ASSERT_TRUE(store::ParseStoreUrl("file://./backofficestorage/example.test/MBX/john/Inbox", inbox));
    ASSERT_EQ(s->AddItem(inbox, "1.eml", kMail, &m_item), S_OK);
    m_url = m_item.url.ToString();
  }
  std::string Stored() {
    std::unique_ptr<store::MailStore> s;
    store::StoreUrl url;
    EXPECT_TRUE(store::ParseStoreUrl(m_url, url));
    EXPECT_EQ(store::MailStore::OpenFor(url, s), S_OK);
    store::StoreObject item;
    EXPECT_EQ(s->Find(url, item), S_OK);
    std::string content;
    EXPECT_EQ(s->ReadItem(item, content, kMaxItemBytes), S_OK);
    return content;
  }
  velmoran::test::TempRoot m_root;
  store::StoreObject m_item;
  std::string m_url;
};

TEST_F(StoreItem, OpenedByUrlAndSavedWhole) {
  ComPtr<IMessage> message;
  ASSERT_EQ(CreateMessage(CLSID_Message, IID_IMessage, message.put_void()), S_OK);
  ComPtr<IDataSource> source;
  ASSERT_EQ(message->get_DataSource(source.put()), S_OK);
  ASSERT_EQ(source->Open(m_url), S_OK);
  ASSERT_EQ(message->put_TextBody("changed"), S_OK);
  test::FailNext("Save");
  EXPECT_EQ(source->Save(), E_FAIL);
  EXPECT_EQ(Stored(), kMail);
  ASSERT_EQ(source->Save(), S_OK);
  EXPECT_EQ(Stored(), Text(message.get()));
  EXPECT_NE(Stored().find("changed"), std::string::npos);
  EXPECT_EQ(source->Open(m_url + "/nothing"), store::STORE_E_NOT_FOUND);
}

TEST_F(StoreItem, AKilledSaveLeavesTheOldOrTheNewItem) {
  const std::string big = kMail + std::string(4 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    const std::string before = Stored();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<store::MailStore> s;
      store::StoreUrl url;
      store::ParseStoreUrl(m_url, url);
      store::MailStore::OpenFor(url, s);
      store::StoreObject item;
      s->Find(url, item);
      for (int i = 0;; ++i) s->ReplaceItem(item, i % 2 ? kMail : big);
    }
    usleep(20000 + round * 7000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string after = Stored();
    EXPECT_TRUE(after == kMail || after == big) << after.size();
    (void)before;
  }
}

}  // namespace
}  // namespace velmoran::exchange::cdo
