// The host's configuration store: sections of keys with text values, kept in INI form.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talvex::sim {

class Config {
 public:
  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void Clear();
  // "[section]" lines (a comment may follow) and "key=value" lines; blank lines and ';' or
  // '#' comments are skipped, and so is a UTF-8 byte-order mark at the start.
  bool Load(const std::string& path);
  void LoadText(const std::string& text);
  // Replaces the file only when the whole text was written; false leaves it as it was.
  bool Save(const std::string& path) const;
  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace talvex::sim
