#include "sim/host/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace talvex::sim {

namespace {
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The section a "[name]" line opens, which blanks and a ';' or '#' comment may follow.
std::optional<std::string> Header(const std::string& line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  auto close = line.find(']');
  if (close == std::string::npos) return std::nullopt;
  std::string rest = Trim(line.substr(close + 1));
  if (rest.empty() || rest[0] == ';' || rest[0] == '#') return Trim(line.substr(1, close - 1));
  // A name with a ']' of its own, as far as the last one.
  if (line.back() == ']') return Trim(line.substr(1, line.size() - 2));
  return std::nullopt;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
}  // namespace

std::optional<std::string> Config::Get(const std::string& section, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

void Config::Set(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  sections_[section][key] = value;
}

void Config::Clear() {
  std::lock_guard lock(mutex_);
  sections_.clear();
}

void Config::LoadText(const std::string& text) {
  // Editors on Windows often begin a UTF-8 file with a byte-order mark; it is no part of
  // the first line.
  const size_t start = text.rfind(kByteOrderMark, 0) == 0 ? sizeof(kByteOrderMark) - 1 : 0;
  std::istringstream in(text.substr(start));
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (auto header = Header(t)) {
      section = *header;
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    Set(section, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)));
  }
}

bool Config::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  LoadText(text.str());
  return true;
}

std::string Config::Text() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  bool first = true;
  for (auto& [section, keys] : sections_) {
    if (!first) out << '\n';
    first = false;
    out << '[' << section << "]\n";
    for (auto& [key, value] : keys) out << key << '=' << value << '\n';
  }
  return out.str();
}

bool Config::Save(const std::string& path) const {
  namespace fs = std::filesystem;
  // The new text goes to a file beside the old one and replaces it only once it is all
  // written, so that a full disk or a failed write leaves the user's file as it was.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;  // replace the file the link names, not the link
  }
  // A file marked read-only is not replaced behind its owner's back.
  const fs::file_status old = fs::status(target, ec);
  const bool existed = !ec && fs::exists(old);
  if (existed && (old.permissions() & fs::perms::owner_write) == fs::perms::none) return false;
  fs::path temporary = target;
  temporary += ".saving";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (out) out << Text() << std::flush;
  if (out.is_open()) out.close();  // a failed close is a failed write too
  if (!out) {
    fs::remove(temporary, ec);
    return false;
  }
  // The file keeps its permissions; a file made new gets the usual ones.
  if (existed) fs::permissions(temporary, old.permissions(), ec);
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

}  // namespace talvex::sim
