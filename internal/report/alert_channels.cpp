// The channels file and the dispatch of alerts to the channels.

#include "internal/report/alert_channels.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/file.h"
#include "internal/report/alert_text.h"
#include "internal/report/chat_formats.h"
#include "internal/report/webhook.h"

namespace norvale::report {

namespace {

using nlohmann::json;

// The words for ChannelKind in the file, in its order.
constexpr std::string_view kKindNames[] = {"smtp", "text", "card", "webhook"};

// For each chat or webhook request, connecting included, as for --webhook.
constexpr std::chrono::milliseconds kPostLimit{10000};

// One channel object's checks. Every error names the channel.
class ChannelReader {
 public:
  ChannelReader(const json& obj, std::string name) : obj_(obj), name_(std::move(name)) {}

  std::unexpected<Error> fail(std::string_view why) const {
    return Fail(fmt::format("channel {}: {}", name_, why));
  }

  // A string member, "" when absent.
  Result<std::string> text(const char* key, bool required = false) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      if (required) return fail(fmt::format("{} missing", key));
      return std::string();
    }
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
      return fail(fmt::format("{} must be a non-empty string", key));
    return it->get<std::string>();
  }

  // A string or a non-empty array of strings.
  Result<std::vector<std::string>> list(const char* key) const {
    std::vector<std::string> out;
    auto it = obj_.find(key);
    if (it == obj_.end()) return out;
    if (it->is_string()) {
      out.push_back(it->get<std::string>());
      return out;
    }
    if (!it->is_array() || it->empty())
      return fail(fmt::format("{} must be a string or a non-empty array of strings", key));
    for (const auto& v : *it) {
      if (!v.is_string()) return fail(fmt::format("{} must hold strings only", key));
      out.push_back(v.get<std::string>());
    }
    return out;
  }

  Status onlyMembers(std::initializer_list<std::string_view> allowed) const {
    for (const auto& [key, value] : obj_.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
        return fail(fmt::format("unknown member {}", key));
    }
    return {};
  }

  const json& obj() const { return obj_; }
  const std::string& name() const { return name_; }

 private:
  const json& obj_;
  std::string name_;
};

bool validName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// A bare address, "ops@example.com": it goes into headers and the SMTP
// envelope as it is, so nothing that could end or bend either.
bool validAddress(std::string_view s) {
  size_t at = s.rfind('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == s.size()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == '"' || c == '(' ||
        c == ')' || c == ';')
      return false;
  }
  return true;
}

// Whether a URL has one of the schemes, and no user or password in it (those
// would end up wherever the URL is shown). A link goes into mail bodies and
// chat messages as it is: no spaces or control characters.
bool urlOf(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  for (auto scheme : schemes) {
    if (!url.starts_with(scheme) || url.size() == scheme.size()) continue;
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty() && authority.find('@') == std::string_view::npos;
  }
  return false;
}

// The password from the file or the environment variable named; a file's
// final line break is not part of it.
Result<std::string> passwordOf(const ChannelReader& r) {
  auto file = r.text("password_file");
  if (!file) return Fail(file.error());
  auto env = r.text("password_env");
  if (!env) return Fail(env.error());
  if (!file->empty() && !env->empty())
    return r.fail("password_file and password_env exclude each other");
  std::string password;
  if (!file->empty()) {
    auto text = ReadFile(*file);
    if (!text) return r.fail(text.error().Wrap("password_file").Text());
    password = std::move(*text);
    while (password.ends_with('\n') || password.ends_with('\r')) password.pop_back();
  } else if (!env->empty()) {
    const char* v = std::getenv(env->c_str());
    if (v == nullptr) return r.fail(fmt::format("password_env {} is not set", *env));
    password = v;
  }
  return password;
}

Status readSmtp(const ChannelReader& r, ChannelConfig& c) {
  if (auto ok = r.onlyMembers({"name", "kind", "url", "states", "from", "to", "user",
                               "password_file", "password_env", "ca_file", "starttls"});
      !ok)
    return ok;
  SmtpOptions& s = c.smtp;
  s.url = c.url;
  if (!urlOf(s.url, {"smtp://", "smtps://"}))
    return r.fail("url must be smtp://HOST[:PORT] or smtps://HOST[:PORT], without a login");
  auto from = r.text("from", true);
  if (!from) return Fail(from.error());
  if (!validAddress(*from)) return r.fail("from must be a bare address, name@domain");
  s.from = *from;
  auto to = r.list("to");
  if (!to) return Fail(to.error());
  if (to->empty()) return r.fail("to missing");
  for (const auto& a : *to)
    if (!validAddress(a)) return r.fail("to must hold bare addresses, name@domain");
  s.to = std::move(*to);
  auto user = r.text("user");
  if (!user) return Fail(user.error());
  s.user = *user;
  auto password = passwordOf(r);
  if (!password) return Fail(password.error());
  s.password = std::move(*password);
  if (s.user.empty() != s.password.empty())
    return r.fail("user and a password (password_file or password_env) go together");
  auto ca = r.text("ca_file");
  if (!ca) return Fail(ca.error());
  if (!ca->empty()) {
    if (auto pem = ReadFile(*ca); !pem) return r.fail(pem.error().Wrap("ca_file").Text());
    s.caFile = *ca;
  }
  if (auto it = r.obj().find("starttls"); it != r.obj().end()) {
    if (!it->is_boolean()) return r.fail("starttls must be true or false");
    s.plain = !it->get<bool>();
  }
  if (s.plain && (!s.user.empty() || s.url.starts_with("smtps://")))
    return r.fail("starttls false is for smtp:// relays that take no login");
  return {};
}

Result<ChannelConfig> readChannel(const json& obj, size_t index, std::set<std::string>& names) {
  if (!obj.is_object()) return Fail(fmt::format("channel {}: not an object", index + 1));
  ChannelReader probe(obj, std::to_string(index + 1));
  auto kindWord = probe.text("kind", true);
  if (!kindWord) return Fail(kindWord.error());
  ChannelConfig c;
  auto kind = std::find(std::begin(kKindNames), std::end(kKindNames), *kindWord);
  if (kind == std::end(kKindNames)) return probe.fail("kind must be smtp, text, card or webhook");
  c.kind = static_cast<ChannelKind>(kind - std::begin(kKindNames));
  auto name = probe.text("name");
  if (!name) return Fail(name.error());
  c.name = name->empty() ? fmt::format("{}-{}", *kindWord, index + 1) : *name;
  if (!validName(c.name))
    return probe.fail("name must be 1 to 64 letters, digits, '.', '_' or '-'");
  if (!names.insert(c.name).second) return probe.fail(fmt::format("name {} given twice", c.name));
  ChannelReader r(obj, c.name);
  auto url = r.text("url", true);
  if (!url) return Fail(url.error());
  c.url = *url;
  if (auto it = obj.find("states"); it != obj.end()) {
    if (!it->is_array() || it->empty()) return r.fail("states must be a non-empty array");
    c.states = 0;
    for (const auto& v : *it) {
      auto s = v.is_string() ? parseState(v.get<std::string>()) : std::nullopt;
      if (!s) return r.fail(fmt::format("states: {} is not a state", v.dump()));
      c.states |= 1u << static_cast<unsigned>(*s);
    }
  }
  if (c.kind == ChannelKind::Smtp) {
    if (auto ok = readSmtp(r, c); !ok) return Fail(ok.error());
    return c;
  }
  if (auto ok = r.onlyMembers({"name", "kind", "url", "states"}); !ok) return Fail(ok.error());
  if (!urlOf(c.url, {"http://", "https://"})) return r.fail("url must be http:// or https://");
  return c;
}

std::unique_ptr<AlertSender> senderOf(const ChannelConfig& c, const std::string& baseUrl) {
  switch (c.kind) {
    case ChannelKind::Smtp: {
      SmtpOptions o = c.smtp;
      o.baseUrl = baseUrl;
      return std::make_unique<SmtpSender>(std::move(o));
    }
    case ChannelKind::Text:
      return std::make_unique<JsonPoster>(
          c.url,
          [baseUrl](const Alert& a) { return chatTextBody(a, devicePageUrl(baseUrl, a.device)); },
          kPostLimit);
    case ChannelKind::Card:
      return std::make_unique<JsonPoster>(
          c.url,
          [baseUrl](const Alert& a) { return chatCardBody(a, devicePageUrl(baseUrl, a.device)); },
          kPostLimit);
    case ChannelKind::Webhook:
      break;
  }
  return std::make_unique<JsonPoster>(c.url, &Webhook::bodyOf, kPostLimit);
}

}  // namespace

Result<ChannelsConfig> parseChannels(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("not a JSON object");
  ChannelsConfig out;
  for (const auto& [key, value] : doc.items()) {
    if (key != "base_url" && key != "channels") return Fail(fmt::format("unknown member {}", key));
  }
  if (auto it = doc.find("base_url"); it != doc.end()) {
    if (!it->is_string() || !urlOf(it->get<std::string>(), {"http://", "https://"}))
      return Fail("base_url must be an http:// or https:// address");
    out.baseUrl = it->get<std::string>();
  }
  auto list = doc.find("channels");
  if (list == doc.end() || !list->is_array() || list->empty())
    return Fail("channels must be a non-empty array");
  std::set<std::string> names;
  for (size_t i = 0; i < list->size(); ++i) {
    auto c = readChannel((*list)[i], i, names);
    if (!c) return Fail(c.error());
    out.channels.push_back(std::move(*c));
  }
  return out;
}

Result<ChannelsConfig> loadChannels(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto config = parseChannels(*text);
  if (!config) return Fail(config.error().Wrap(path));
  return config;
}

AlertChannels::AlertChannels(ChannelsConfig config, Logf log, DeliveryOptions delivery) {
  for (const auto& c : config.channels) {
    // What the file amounts to, for the operator; never its URLs or secrets.
    std::string states;
    for (DeviceState s : kAllStates)
      if (wantsState(c.states, s))
        states += fmt::format("{}{}", states.empty() ? "" : ",", stateName(s));
    if (log)
      log(fmt::format("channel {}: {} for {}", c.name, kKindNames[static_cast<size_t>(c.kind)],
                      c.states == ~0u ? "every state" : states));
    channels_.push_back({c.name, c.states,
                         std::make_unique<DeliveryQueue>(
                             "channel " + c.name, senderOf(c, config.baseUrl), delivery, log)});
  }
}

void AlertChannels::enqueue(const Alert& a) {
  for (auto& c : channels_)
    if (wantsState(c.states, a.to)) c.queue->enqueue(a);
}

std::vector<AlertChannels::Figures> AlertChannels::figures() const {
  std::vector<Figures> out;
  for (const auto& c : channels_) out.push_back({c.name, c.queue->figures()});
  return out;
}

}  // namespace norvale::report
