#pragma once
// Builds small ELF images for the tests and fuzz seeds: a header, the
// section-name table and the given sections, in either class and byte order.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vmtest {

inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width, bool be) {
  if (b.size() < at + width) b.resize(at + width);
  for (size_t i = 0; i < width; ++i) {
    size_t idx = be ? at + width - 1 - i : at + i;
    b[idx] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// sections: name -> contents (type PROGBITS).
inline std::vector<uint8_t> MakeElf(bool is64, bool be, const std::vector<std::pair<std::string, std::string>>& sections) {
  const size_t ehsize = is64 ? 64 : 52;
  const size_t shentsize = is64 ? 64 : 40;
  std::vector<uint8_t> img(ehsize, 0);
  img[0] = 0x7F;
  img[1] = 'E';
  img[2] = 'L';
  img[3] = 'F';
  img[4] = is64 ? 2 : 1;
  img[5] = be ? 2 : 1;
  img[6] = 1;
  // Names: "\0.shstrtab\0" then each section name.
  std::string names(1, '\0');
  std::vector<size_t> nameOff;
  size_t shstrName = names.size();
  names += ".shstrtab";
  names += '\0';
  for (auto& s : sections) {
    nameOff.push_back(names.size());
    names += s.first;
    names += '\0';
  }
  struct Sec { size_t name, off, size; };
  std::vector<Sec> secs;
  secs.push_back({0, 0, 0});
  size_t at = img.size();
  img.insert(img.end(), names.begin(), names.end());
  secs.push_back({shstrName, at, names.size()});
  for (size_t i = 0; i < sections.size(); ++i) {
    at = img.size();
    img.insert(img.end(), sections[i].second.begin(), sections[i].second.end());
    secs.push_back({nameOff[i], at, sections[i].second.size()});
  }
  size_t shoff = img.size();
  img.resize(shoff + secs.size() * shentsize, 0);
  for (size_t i = 0; i < secs.size(); ++i) {
    size_t h = shoff + i * shentsize;
    Put(img, h + 0, secs[i].name, 4, be);
    Put(img, h + 4, i == 0 ? 0 : (i == 1 ? 3 : 1), 4, be);
    if (is64) {
      Put(img, h + 24, secs[i].off, 8, be);
      Put(img, h + 32, secs[i].size, 8, be);
    } else {
      Put(img, h + 16, secs[i].off, 4, be);
      Put(img, h + 20, secs[i].size, 4, be);
    }
  }
  if (is64) {
    Put(img, 0x28, shoff, 8, be);
    Put(img, 0x3A, shentsize, 2, be);
    Put(img, 0x3C, secs.size(), 2, be);
    Put(img, 0x3E, 1, 2, be);
  } else {
    Put(img, 0x20, shoff, 4, be);
    Put(img, 0x2E, shentsize, 2, be);
    Put(img, 0x30, secs.size(), 2, be);
    Put(img, 0x32, 1, 2, be);
  }
  return img;
}

}  // namespace vmtest
