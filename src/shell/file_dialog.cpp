/*
 * Turns a page's dialog arguments into a chooser request, and the chooser's result into the JSON
 * the page gets. file_dialog_request reads the arguments through ArgReader, which throws
 * util::Error at the first value of a wrong type, so a request comes back complete or not at all.
 * Filter extensions pass through extension_pattern on the way. The same request is needed again
 * afterwards, since its multiple flag decides the shape of the answer.
 */
#include "shell/file_dialog.h"

#include <filesystem>
#include <system_error>

#include "util/error.h"

namespace shell {
namespace {

// Keeps a reference to the arguments, so it must not outlive them. An absent key and an explicit
// null read the same, and arguments that are not an object read as if every key were absent.
struct ArgReader {
  const nlohmann::ordered_json& args;
  const char* command;

  const nlohmann::ordered_json* find(const char* key) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
  }
  [[noreturn]] void fail(const char* key, const char* expected) const {
    throw util::Error(std::string("invalid args `") + key + "` for command `" + command + "`: expected " + expected);
  }
  std::optional<std::string> text(const char* key) const {
    const nlohmann::ordered_json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, "a string");
    return v->get<std::string>();
  }
  bool flag(const char* key) const {
    const nlohmann::ordered_json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) fail(key, "a boolean");
    return v->get<bool>();
  }
};

}  // namespace

// ".Md5" loses its dot and gives "*.[mM][dD]5": each ASCII letter becomes a set of both cases,
// while digits and bytes outside ASCII pass unchanged. An empty extension or a lone "." matches
// everything, as "*" does.
std::string extension_pattern(const std::string& extension) {
  std::string ext = extension;
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext == "*" || ext.empty()) return "*";
  std::string out = "*.";
  for (char c : ext) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      char l = lower ? c : static_cast<char>(c - 'A' + 'a');
      char u = upper ? c : static_cast<char>(c - 'a' + 'A');
      out += '[';
      out += l;
      out += u;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';  // a glob character stands for itself
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

FileDialogRequest file_dialog_request(bool save, const nlohmann::ordered_json& args) {
  ArgReader in{args, save ? "save" : "open"};
  FileDialogRequest r;
  // For save, "directory" and "multiple" are not looked at, so even a wrong type in them raises no
  // error.
  bool directory = !save && in.flag("directory");
  r.action = save ? FileDialogRequest::Action::Save
             : directory ? FileDialogRequest::Action::OpenFolder
                         : FileDialogRequest::Action::Open;
  r.multiple = !save && in.flag("multiple");
  r.title = in.text("title").value_or(save ? "Save" : "Open");

  if (auto def = in.text("defaultPath"); def && !def->empty()) {
    // The chooser reads the text up to its first NUL: the rest would silently go.
    if (def->find('\0') != std::string::npos) throw util::Error("defaultPath contains a NUL byte");
    if (r.action == FileDialogRequest::Action::Save) {
      // A proposed name is only ever a name: its folder part never picks where the chooser
      // starts, however the page came by it.
      std::string name = std::filesystem::path(*def).filename().string();
      if (!name.empty() && name != "." && name != "..") r.name = std::move(name);
    } else {
      std::filesystem::path p = *def;
      std::error_code ec;
      // A bare name such as "a.txt" stays relative and so sets no folder; "docs/a.txt" is resolved
      // against the working directory.
      if (p.has_parent_path() || p.is_absolute()) p = std::filesystem::absolute(p, ec);
      // The error code overload keeps a missing or unreadable path from throwing; it then counts
      // as a file, not a folder.
      bool is_folder = def->back() == '/' || (p.is_absolute() && std::filesystem::is_directory(p, ec));
      if (is_folder) {
        r.folder = p.string();
      } else {
        // "/home/u/a.txt" gives folder "/home/u" and name "a.txt". A folder chooser takes the
        // folder alone.
        if (p.has_parent_path()) r.folder = p.parent_path().string();
        if (r.action != FileDialogRequest::Action::OpenFolder) r.name = p.filename().string();
      }
    }
  }

  if (const nlohmann::ordered_json* filters = in.find("filters")) {
    if (!filters->is_array()) in.fail("filters", "a sequence of filters");
    for (const auto& f : *filters) {
      if (!f.is_object()) in.fail("filters", "a filter with a name and extensions");
      FileFilter filter_def;
      auto name = f.find("name");
      // Unlike the top-level keys, a null here is a type error; only an absent name is accepted
      // and stays empty.
      if (name != f.end() && !name->is_string()) in.fail("filters", "a filter name as a string");
      if (name != f.end()) filter_def.name = name->get<std::string>();
      if (filter_def.name.find('\0') != std::string::npos) throw util::Error("filter contains a NUL byte");
      auto exts = f.find("extensions");
      if (exts != f.end() && !exts->is_array()) in.fail("filters", "filter extensions as a sequence of strings");
      if (exts != f.end())
        for (const auto& e : *exts) {
          if (!e.is_string()) in.fail("filters", "filter extensions as a sequence of strings");
          if (e.get_ref<const std::string&>().find('\0') != std::string::npos)
            throw util::Error("filter contains a NUL byte");
          filter_def.patterns.push_back(extension_pattern(e.get<std::string>()));
        }
      r.filters.push_back(std::move(filter_def));
    }
  }
  return r;
}

nlohmann::ordered_json file_dialog_answer(const FileDialogRequest& request,
                                  const std::optional<std::vector<std::string>>& chosen) {
  // A multiple request gets a list even when one path was chosen.
  if (!chosen || chosen->empty()) return nullptr;
  if (request.multiple) return *chosen;
  return chosen->front();
}

}  // namespace shell
