#pragma once
// Pieces the container layer's sources share; not part of its interface.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "standins/scanfw/containers/containers.h"

namespace velmoran::mime {
class CMfcEntity;
}

namespace velmoran::containers::detail {

// What a container hands over for the member its listing stands at.
struct MemberBytes {
  std::shared_ptr<IByteSource> bytes;
  MemberRecord record;
  std::optional<MailAttributes> mail;  // for members of a mail
  bool blocksListed = false;           // a text whose encoded blocks are members already
  bool message = false;                // a message whatever its first lines look like
  // The mail whose part budget the member shares when it opens as a mail;
  // valid while the member is opened.
  mime::CMfcEntity* mailBudget = nullptr;
};

// How an object is opened beyond what OpenOptions say.
struct OpenContext {
  uint32_t depth = 0;
  std::optional<MailAttributes> mail;
  bool blocksListed = false;
  bool message = false;
  mime::CMfcEntity* mailBudget = nullptr;
};

// Opens bytes at a nesting depth: the dispatch behind Open() and
// Object::OpenMember(). `mail`: the attributes the object carries when it
// came out of a mail.
OpenResult OpenObject(std::shared_ptr<IByteSource> bytes, const std::string& name, const OpenOptions& options,
                      ScanBudget& budget, OpenContext context);

// What the archive reader makes of the bytes: an archive's packet type (0
// for none), or the error that keeps a recognised archive from opening
// (17 damaged, 23 encrypted, 42 multivolume). `raw`: a single compressed
// stream.
struct ArchiveProbe {
  uint32_t packetType = kPacketPlain;
  uint32_t error = kFmOk;
  uint32_t extended = 0;
  bool raw = false;
};
ArchiveProbe ProbeArchive(IByteSource& bytes);
std::unique_ptr<Object> MakeArchiveObject(std::shared_ptr<IByteSource> bytes, const std::string& name,
                                          const ArchiveProbe& probe, uint32_t depth, ScanBudget& budget,
                                          std::optional<MailAttributes> mail);

// Whether the bytes read as a mail: a header block with mail fields, or
// (with `headerless`) a text whose first lines hold a uuencoded or BinHex
// block.
bool LooksLikeMail(IByteSource& bytes, bool headerless);
// A mail object at the context's depth, read as a message when the context
// says so or its first lines hold a header block, else as a bare text; its
// parts draw on the part budget of the context's mail. Null with *error
// when the mail cannot be read.
std::unique_ptr<Object> MakeMailObject(std::shared_ptr<IByteSource> bytes, const std::string& name, ScanBudget& budget,
                                       const OpenContext& context, uint32_t* error);

// Feeds `n` bytes a member produced, through the budget, into its store; the
// record's unpacked size grows by what was granted. False once the member is
// cut off (record->limit) or cannot be stored (record->error): nothing more
// goes in then.
bool Produce(ScanBudget& budget, ProducedBytes& store, const char* bytes, size_t n, MemberRecord* record);

// A name from outside as records carry it: at most kMaxMemberName bytes, NUL
// bytes replaced.
std::string CleanName(std::string_view raw);

}  // namespace velmoran::containers::detail
