// The chat renderings of an alert, written with the ledger's JSON writer
// (members in the order written, '<', '>' and '&' escaped).

#include "internal/report/chat_formats.h"

#include "internal/compliance/canonical.h"
#include "internal/report/alert_text.h"

namespace norvale::report {

namespace {

// The card's accent: red where the device can no longer be trusted, amber
// where it may have drifted or gone quiet, green when it holds again.
std::string_view colourOf(DeviceState s) {
  switch (s) {
    case DeviceState::Tampered:
    case DeviceState::KeyChanged:
      return "C62828";
    case DeviceState::Enforcing:
      return "2E7D32";
    case DeviceState::Standby:
      return "757575";
    default:
      return "EF6C00";
  }
}

void fact(compliance::JsonWriter& w, std::string_view name, std::string_view value) {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("value");
  w.String(value);
  w.EndObject();
}

}  // namespace

std::string chatTextBody(const Alert& a, std::string_view deviceLink) {
  std::string text = "Norvale: " + alertSentence(a);
  if (!deviceLink.empty()) text += fmt::format(" {}", deviceLink);
  compliance::JsonWriter w;
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();
  return w.take();
}

std::string chatCardBody(const Alert& a, std::string_view deviceLink) {
  std::string title = alertTitle(a);
  compliance::JsonWriter w;
  w.BeginObject();
  w.Key("@type");
  w.String("MessageCard");
  w.Key("@context");
  w.String("https://schema.org/extensions");
  w.Key("summary");
  w.String("Norvale: " + title);
  w.Key("themeColor");
  w.String(colourOf(a.to));
  w.Key("title");
  w.String(title);
  w.Key("sections");
  w.BeginArray();
  w.BeginObject();
  w.Key("facts");
  w.BeginArray();
  fact(w, "Device", a.device);
  fact(w, "From", stateName(a.from));
  fact(w, "To", stateName(a.to));
  fact(w, "Reason", oneLine(a.reason));
  fact(w, "At", formatRFC3339(a.at));
  fact(w, "Alert", std::to_string(a.id));
  w.EndArray();
  w.EndObject();
  w.EndArray();
  if (!deviceLink.empty()) {
    w.Key("potentialAction");
    w.BeginArray();
    w.BeginObject();
    w.Key("@type");
    w.String("OpenUri");
    w.Key("name");
    w.String("Open device page");
    w.Key("targets");
    w.BeginArray();
    w.BeginObject();
    w.Key("os");
    w.String("default");
    w.Key("uri");
    w.String(deviceLink);
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  return w.take();
}

}  // namespace norvale::report
