#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace plat::ini {

namespace {

unsigned char FoldAscii(char c) {
  unsigned char x = static_cast<unsigned char>(c);
  return x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x + 32) : x;
}

// The section named `name`, added at the end when there is none.
Section& SectionNamed(Profile& p, std::string_view name) {
  auto it = p.sectionIndex.find(name);
  if (it != p.sectionIndex.end()) return p.sections[it->second];
  Section s;
  s.name = std::string(name);
  p.sections.push_back(std::move(s));
  p.sectionIndex.emplace(p.sections.back().name, p.sections.size() - 1);
  return p.sections.back();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool NameLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

const Section* Profile::Find(std::string_view section) const {
  auto it = sectionIndex.find(section);
  return it == sectionIndex.end() ? nullptr : &sections[it->second];
}

const std::string* Profile::Value(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (s == nullptr) return nullptr;
  auto it = s->keys.find(key);
  return it == s->keys.end() ? nullptr : &s->entries[it->second].second;
}

void Profile::Set(std::string_view section, std::string_view key, std::string_view text) {
  // A line end inside a name or value would start a line of its own.
  auto oneLine = [](std::string_view v) {
    std::string out(v);
    for (auto& c : out)
      if (c == '\r' || c == '\n') c = ' ';
    return out;
  };
  std::string value = oneLine(text);
  std::string sectionName = oneLine(section), keyName = oneLine(key);
  Section& s = SectionNamed(*this, sectionName);
  auto it = s.keys.find(keyName);
  if (it != s.keys.end()) {
    s.entries[it->second].second = value;
    return;
  }
  s.entries.emplace_back(keyName, value);
  s.keys.emplace(keyName, s.entries.size() - 1);
}

std::string Profile::Text() const {
  std::string out;
  for (const auto& s : sections) {
    out += "[" + s.name + "]\n";
    for (const auto& e : s.entries) out += e.first + "=" + e.second + "\n";
  }
  return out;
}

Profile ParseProfile(std::string_view text) {
  Profile p;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      current = &SectionNamed(p, name);
      continue;
    }
    size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (current->keys.find(key) != current->keys.end()) continue;  // the first one counts
    current->entries.emplace_back(std::string(key), std::string(value));
    current->keys.emplace(current->entries.back().first, current->entries.size() - 1);
  }
  return p;
}

bool ReadProfile(const std::string& path, Profile& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) {
    close(fd);
    return false;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxProfileBytes) {
      close(fd);
      return false;
    }
  }
  close(fd);
  out = ParseProfile(text);
  return true;
}

bool WriteProfile(const std::string& path, const Profile& profile) {
  mode_t mode = 0644;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;
    mode = st.st_mode & 07777;
  }
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  std::string text = profile.Text();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fchmod(fd, mode) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string GetString(const std::string& path, std::string_view section, std::string_view key, std::string_view def) {
  Profile p;
  if (!ReadProfile(path, p)) return std::string(def);
  const std::string* v = p.Value(section, key);
  return v != nullptr ? *v : std::string(def);
}

int32_t GetInt(const std::string& path, std::string_view section, std::string_view key, int32_t def) {
  Profile p;
  if (!ReadProfile(path, p)) return def;
  const std::string* v = p.Value(section, key);
  if (v == nullptr) return def;
  size_t i = 0;
  bool negative = false;
  if (i < v->size() && (*v)[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t n = 0;
  for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9'; ++i) {
    n = n * 10 + ((*v)[i] - '0');
    if (n > INT32_MAX) n = INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -n : n);
}

bool WriteString(const std::string& path, std::string_view section, std::string_view key, std::string_view value) {
  Profile p;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !ReadProfile(path, p)) return false;
  p.Set(section, key, value);
  return WriteProfile(path, p);
}

}  // namespace plat::ini
