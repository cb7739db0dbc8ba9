/*
 * Keeps notes in a map keyed by id and answers HTTP requests on them with JSON. Setup hands the
 * routes and the configuration callback to the plugin runner, and each route calls back into the
 * same Notes object. Creating a note checks the input and the room left before it takes an id, so
 * a refused request changes nothing. Reads walk or search the map and send notes through one
 * shared writer, so a note looks the same in every answer.
 */
#include "notes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/json_body.h"
#include "vesh/serve/json_response.h"
#include "vesh/serve/path_vars.h"
#include "vesh/serve/query.h"

namespace notes {
namespace {

// Bounds the whole JSON request body of a create, not the note's "body" member alone.
constexpr std::size_t kMaxNoteBytes = 64 * 1024;
constexpr std::size_t kMaxTagBytes = 50;

// Appends one complete object at the writer's current position, so it serves both as a whole
// answer and as an element of an open array.
void write(serve::JsonResponse& json, const Note& note) {
  json.StartObject().Key("id").Int(note.id).Key("title").String(note.title);
  json.Key("body").String(note.body).Key("tags").StartArray();
  for (const std::string& tag : note.tags) json.String(tag);
  json.EndArray().EndObject();
}

serve::HandlerResult noSuchNote(std::int64_t id) {
  return serve::ErrorResponse(protocol::PathNotFound,
                              base::Error("notes: no note " + std::to_string(id)));
}

}  // namespace

// The handlers capture this, so a copied object would carry routes that still act on the first
// one. The digits-only pattern of get_ keeps GET /notes/export from matching it; remove_ has no
// pattern, so a word there reaches PathInt and is refused.
Notes::Notes()
    : list_{"GET /notes", [this](protocol::Request& r) { return list(r); }},
      get_{"GET /notes/{id:[0-9]+}", [this](protocol::Request& r) { return get(r); }},
      create_{"POST /notes", [this](protocol::Request& r) { return create(r); }},
      remove_{"DELETE /notes/{id}", [this](protocol::Request& r) { return remove(r); }},
      export_{"GET /notes/export", [this](protocol::Request& r) { return exportAll(r); }} {}

// README: setup
serve::PluginSetup Notes::Setup() {
  serve::PluginSetup setup;
  setup.Info = {"notes-plugin", "1.0.0"};  // logs, /version, notes_plugin_cfg.json
  setup.Routes = {&list_, &get_, &create_, &remove_, &export_};
  setup.Configure = [this](std::string_view json) { return configure(json); };
  setup.Options.HealthRoute = true;          // GET /health
  setup.Options.MaxBodyBytes = 1024 * 1024;  // any request: 413 past it
  return setup;
}

// The whole configuration file; the logger's members are not ours to check.
base::Error Notes::configure(std::string_view configJson) {
  serve::JsonObject own;
  own.Int("maxNotes", &maxNotes_).Range(1, 1'000'000).AllowOtherMembers();
  return serve::DecodeJsonObject(configJson, own);
}
// README: end

// README: create
serve::HandlerResult Notes::create(protocol::Request& req) {
  Note note;
  serve::JsonObject fields;
  fields.String("title", &note.title, serve::Presence::kRequired).Length(1, 200);
  // Both members may be left out and then stay empty. The length here counts tags; the loop below
  // checks the size of each.
  fields.String("body", &note.body).StringArray("tags", &note.tags).Length(0, 20);
  // 413 past this route's limit, 400 for malformed JSON, 422 naming the member.
  if (base::Error err = serve::ReadJsonBody(req, fields, kMaxNoteBytes)) {
    return serve::ErrorResponse(err);
  }
  for (std::size_t i = 0; i < note.tags.size(); ++i) {
    if (note.tags[i].empty() || note.tags[i].size() > kMaxTagBytes) {
      return serve::ErrorResponse(
          serve::MemberError("tags[" + std::to_string(i) + "]", "a tag of 1 to 50 bytes"));
    }
  }
  // Tested before an id is taken, so a refused note uses none up.
  if (static_cast<std::int64_t>(notes_.size()) >= maxNotes_) {
    logger::Get().Warn(req.TransactionID, "notes: full at %d notes", {maxNotes_});
    return serve::ErrorResponse(protocol::StatusInsufficientStorage,
                                base::Error("notes: no room for another note"));
  }
  // The counter only goes up, so the id of a deleted note is not given out again.
  note.id = nextId_++;
  logger::Get().Info(req.TransactionID, "note %d created", {note.id});
  serve::JsonResponse json;
  write(json, note);
  auto res = json.Done(protocol::StatusCreated);
  if (res.value) res.value->Headers.SetKeyValue("Location", "/notes/" + std::to_string(note.id));
  // Comes last because the move empties the note, which the JSON and the log line above still
  // read.
  notes_.emplace(note.id, std::move(note));
  return res;
}
// README: end

// README: paths
serve::HandlerResult Notes::get(protocol::Request& req) {
  // The route's pattern still lets through 0 and numbers too big for 64 bits, which the range
  // refuses.
  auto [id, err] = serve::PathInt(req, "id", 1, INT64_MAX);  // 400 when it is not
  if (err) return serve::ErrorResponse(err);
  const auto it = notes_.find(id);
  if (it == notes_.end()) return noSuchNote(id);
  serve::JsonResponse json;
  write(json, it->second);
  return json.Done();
}

serve::HandlerResult Notes::list(protocol::Request& req) {
  auto [query, err] = serve::QueryParams(req);  // "?tag=a&limit=10&offset=20"
  if (err) return serve::ErrorResponse(err);
  const std::string tag = serve::QueryValue(query, "tag");
  auto [limit, limitErr] = serve::QueryInt(query, "limit", 20, 1, 100);
  auto [offset, offsetErr] = serve::QueryInt(query, "offset", 0, 0, INT64_MAX);
  if (limitErr || offsetErr) return serve::ErrorResponse(limitErr ? limitErr : offsetErr);

  serve::JsonResponse json;
  json.StartObject().Key("notes").StartArray();
  std::int64_t total = 0;
  for (const auto& [id, note] : notes_) {
    if (!tag.empty() && std::find(note.tags.begin(), note.tags.end(), tag) == note.tags.end()) {
      continue;
    }
    // With offset=20 and limit=10, matches 20 to 29 are written. Subtracting avoids offset +
    // limit, which could overflow as offset may be INT64_MAX.
    if (total >= offset && total - offset < limit) write(json, note);
    // Counts matches outside the page too, so "total" covers all that fit the tag.
    ++total;
  }
  json.EndArray().Key("total").Int(total).EndObject();
  return json.Done();
}
// README: end

serve::HandlerResult Notes::remove(protocol::Request& req) {
  auto [id, err] = serve::PathInt(req, "id", 1, INT64_MAX);
  if (err) return serve::ErrorResponse(err);
  if (notes_.erase(id) == 0) return noSuchNote(id);
  logger::Get().Info(req.TransactionID, "note %d deleted", {id});
  return serve::EmptyResponse(protocol::StatusNoContent);
}

// Every note in one answer, which the loop holds in memory before it is sent.
serve::HandlerResult Notes::exportAll(protocol::Request&) {
  serve::JsonResponse json;
  json.StartObject().Key("notes").StartArray();
  for (const auto& [id, note] : notes_) write(json, note);
  json.EndArray().EndObject();
  return json.Done();
}

}  // namespace notes
