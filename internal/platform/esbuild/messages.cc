/*
 * Converts diagnostics between the C++ structs and the packet values that cross the service
 * protocol. MessageToValue builds a map for sending, and MessagesFromValue reads a received array
 * back into structs; both use the same key names, so a key changed on one side must change on the
 * other. LoaderWord maps the loader enum to its protocol word, and PlainMessages renders messages
 * as text. None of them keeps state between calls.
 */
#include "internal/platform/esbuild/messages.h"

namespace vorn::platform::esbuild {

using packet::Value;

const char* LoaderWord(Loader l) {
  switch (l) {
    case Loader::Base64:
      return "base64";
    case Loader::Binary:
      return "binary";
    case Loader::Copy:
      return "copy";
    case Loader::CSS:
      return "css";
    case Loader::DataURL:
      return "dataurl";
    case Loader::Empty:
      return "empty";
    case Loader::File:
      return "file";
    case Loader::GlobalCSS:
      return "global-css";
    case Loader::JS:
      return "js";
    case Loader::JSON:
      return "json";
    case Loader::JSX:
      return "jsx";
    case Loader::LocalCSS:
      return "local-css";
    case Loader::Text:
      return "text";
    case Loader::TS:
      return "ts";
    case Loader::TSX:
      return "tsx";
    // None, Default and a number outside the enum all end here, so the result is never null.
    case Loader::None:
    case Loader::Default:
    default:
      return "default";
  }
}

namespace {

Value locationToValue(const std::shared_ptr<Location>& l) {
  if (!l) return Value::Null();
  Value v = Value::Map();
  v.Set("file", Value::String(l->File));
  v.Set("namespace", Value::String(l->Namespace));
  v.Set("line", Value::Int(l->Line));
  v.Set("column", Value::Int(l->Column));
  v.Set("length", Value::Int(l->Length));
  v.Set("lineText", Value::String(l->LineText));
  v.Set("suggestion", Value::String(l->Suggestion));
  return v;
}

// A missing value or one that is not a map gives a null pointer, the counterpart of the Null that
// locationToValue writes. A message without a location therefore keeps that state in both
// directions.
std::shared_ptr<Location> locationFrom(const Value* v) {
  if (!v || v->kind != Value::Kind::Map) return nullptr;
  auto l = std::make_shared<Location>();
  l->File = v->GetString("file");
  l->Namespace = v->GetString("namespace");
  l->Line = v->GetInt("line");
  l->Column = v->GetInt("column");
  l->Length = v->GetInt("length");
  l->LineText = v->GetString("lineText");
  l->Suggestion = v->GetString("suggestion");
  return l;
}

}  // namespace

Value MessageToValue(const Message& m) {
  Value v = Value::Map();
  v.Set("id", Value::String(m.ID));
  v.Set("pluginName", Value::String(m.PluginName));
  v.Set("text", Value::String(m.Text));
  // Written even without a location, as Null, so the key is present in the map.
  v.Set("location", locationToValue(m.Location));
  Value notes = Value::Array();
  for (const Note& n : m.Notes) {
    Value nv = Value::Map();
    nv.Set("text", Value::String(n.Text));
    nv.Set("location", locationToValue(n.Location));
    notes.arr.push_back(std::move(nv));
  }
  v.Set("notes", std::move(notes));
  v.Set("detail", Value::Int(-1));  // none
  return v;
}

std::vector<Message> MessagesFromValue(const Value* list) {
  std::vector<Message> out;
  // A null pointer or a value of another kind counts as no messages, not as an error.
  if (!list || list->kind != Value::Kind::Array) return out;
  for (const Value& v : list->arr) {
    Message m;
    m.ID = v.GetString("id");
    m.PluginName = v.GetString("pluginName");
    m.Text = v.GetString("text");
    m.Location = locationFrom(v.Get("location"));
    if (const auto* notes = v.GetArray("notes"))
      for (const Value& n : *notes) m.Notes.push_back({n.GetString("text"), locationFrom(n.Get("location"))});
    out.push_back(std::move(m));
  }
  return out;
}

std::string PlainMessages(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) {
    if (!out.empty()) out += '\n';
    if (m.Location)
      out += Sprintf("%s:%d:%d: ERROR: ", m.Location->File.c_str(), m.Location->Line, m.Location->Column);
    else
      out += "error: ";
    if (!m.PluginName.empty()) out += "[plugin: " + m.PluginName + "] ";
    out += m.Text;
  }
  return out;
}

}  // namespace vorn::platform::esbuild
