// A normalised description of a store's schema, for comparing stores column order aside:
// every table with its columns (type, NOT NULL, default, primary-key position), foreign
// keys, indexes with their columns and triggers.
#pragma once

#include <map>
#include <set>
#include <string>

#include "store/db.h"

namespace store_test {

struct SchemaDump {
  // table -> column -> "TYPE|notnull|default|pk"
  std::map<std::string, std::map<std::string, std::string>> columns;
  // table -> set of "from->table(to) on_delete"
  std::map<std::string, std::set<std::string>> foreign_keys;
  // index name -> "table(col,col DESC)"
  std::map<std::string, std::string> indexes;
  std::set<std::string> triggers;
  std::set<std::string> autoincrement_tables;

  bool operator==(const SchemaDump&) const = default;
};

inline SchemaDump dump_schema(store::Db& db) {
  SchemaDump d;
  std::set<std::string> tables;
  {
    auto st = db.prepare("SELECT name, type, COALESCE(sql,'') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    while (st.step()) {
      std::string name = st.text(0), type = st.text(1), sql = st.text(2);
      if (type == "table") {
        tables.insert(name);
        if (sql.find("AUTOINCREMENT") != std::string::npos) d.autoincrement_tables.insert(name);
      } else if (type == "trigger") {
        d.triggers.insert(name);
      }
    }
  }
  for (const auto& t : tables) {
    auto& cols = d.columns[t];
    auto st = db.prepare("PRAGMA table_info(\"" + t + "\")");
    while (st.step()) {
      cols[st.text(1)] = st.text(2) + "|" + std::to_string(st.integer(3)) + "|" +
                         (st.is_null(4) ? std::string("NULL") : st.text(4)) + "|" + std::to_string(st.integer(5));
    }
    auto fk = db.prepare("PRAGMA foreign_key_list(\"" + t + "\")");
    while (fk.step()) {
      d.foreign_keys[t].insert(fk.text(3) + "->" + fk.text(2) + "(" + fk.text(4) + ") " + fk.text(6));
    }
    auto il = db.prepare("PRAGMA index_list(\"" + t + "\")");
    while (il.step()) {
      std::string iname = il.text(1);
      if (iname.rfind("sqlite_autoindex", 0) == 0) continue;
      std::string desc = t + "(";
      auto ix = db.prepare("PRAGMA index_xinfo(\"" + iname + "\")");
      bool first = true;
      while (ix.step()) {
        if (ix.integer(5) == 0) continue;  // not a key column
        if (!first) desc += ",";
        first = false;
        desc += ix.is_null(2) ? std::string("<rowid>") : ix.text(2);
        if (ix.integer(3)) desc += " DESC";
      }
      d.indexes[iname] = desc + ")";
    }
  }
  return d;
}

}  // namespace store_test
