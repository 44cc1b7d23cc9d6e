#pragma once
// The OLE package object that replaces an infected embedded object: the
// "Ole10Native" stream that carries the package's label, paths and data,
// and the template compound file the store scanner carries as its
// "OLETEMPLATE" resource (made at build time by make_oletemplate from
// BuildOleTemplate, so both agree byte for byte).
//
// Template: a version 3 compound file of kOleTemplateSize bytes whose root
// has the package class id, with the streams "\1Ole" (20 bytes),
// "\1CompObj" (80), "\2OlePres000" (3772, a metafile of a warning sign with
// the caption "VirusInfo.txt", extent kPictureWidth x kPictureHeight),
// "\3MailStream" (12), "\1Ole10Native" (84) and "RichEditFlags" (12).
//
// Ole10Native (little-endian, no gaps): u32 stream length - 4, u16 2, the
// label with its NUL, the path with its NUL, u16 0, u16 3, u32 length of the
// temporary path with its NUL, that path with its NUL, u32 data length, the
// data, two zero bytes. No state; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::storescan {

constexpr uint32_t kOleTemplateSize = 7168;
constexpr const char kOleTemplateResource[] = "OLETEMPLATE";
constexpr uint16_t kOleTemplateLanguage = 1033;
constexpr uint32_t kPictureWidth = 2011;
constexpr uint32_t kPictureHeight = 1185;
constexpr const char kOle10NativeStream[] = "\x01Ole10Native";
constexpr const char kTemplateLabel[] = "VirusInfo.txt";
constexpr const char kTemplatePath[] = "E:\\VIRUSI~1.TXT";
constexpr const char kTemplateText[] = "VIRUS WARNING...\r\n";

// The header of an Ole10Native stream up to and including the data length
// (3 * (N + 1) + 18 bytes when label, path and temporary path are one name
// of N bytes).
std::vector<uint8_t> Ole10NativeHeader(std::string_view label, std::string_view path, std::string_view tempPath,
                                       uint32_t dataLength);
// The whole stream.
std::vector<uint8_t> Ole10NativeStream(std::string_view label, std::string_view path, std::string_view tempPath,
                                       std::string_view data);
// The template compound file.
std::vector<uint8_t> BuildOleTemplate();

}  // namespace velmoran::storescan
