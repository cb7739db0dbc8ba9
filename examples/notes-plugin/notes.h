#pragma once

// Notes kept in memory, served over HTTP:
//   GET    /notes?tag=&limit=&offset=  {"total":N,"notes":[...]}, by id, paged
//   GET    /notes/{id}                 one note, or 404
//   POST   /notes                      {"title":..,"body":..,"tags":[..]}: 201 with the note
//   DELETE /notes/{id}                 204, or 404
//   GET    /notes/export               every note
// Configuration member (beside the logger's): "maxNotes".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace notes {

struct Note {
  std::int64_t id = 0;
  std::string title, body;
  std::vector<std::string> tags;
};

class Notes {
 public:
  Notes();
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  // What RunPlugin (or serve::Harness) needs; it refers to this object,
  // which must outlive it.
  serve::PluginSetup Setup();

 private:
  base::Error configure(std::string_view configJson);
  serve::HandlerResult list(protocol::Request& req);
  serve::HandlerResult get(protocol::Request& req);
  serve::HandlerResult create(protocol::Request& req);
  serve::HandlerResult remove(protocol::Request& req);
  serve::HandlerResult exportAll(protocol::Request& req);

  std::map<std::int64_t, Note> notes_;
  std::int64_t nextId_ = 1;
  std::int64_t maxNotes_ = 1000;
  protocol::Route list_, get_, create_, remove_, export_;
};

}  // namespace notes
