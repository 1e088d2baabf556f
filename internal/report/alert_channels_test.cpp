// Alert channels against real receivers: a mail server (aiosmtpd, started
// per test with STARTTLS and logins) and the server's own HTTP listener
// standing in for a chat service.

#include "internal/report/alert_channels.h"

#include <gtest/gtest.h>

#include "internal/report/alert_text.h"
#include "internal/report/chat_formats.h"
#include "internal/report/http_server.h"
#include "internal/report/test_mail_server.h"
#include "internal/report/webhook.h"

namespace norvale::report {
namespace {

using compliance::testing::LogSink;
using compliance::testing::TempDir;
using testing::MailServer;
using testing::waitFor;

const Alert kTampered{
    7, "DEV-1", DeviceState::Enforcing, DeviceState::Tampered, "1 violation", 1766000000};
const Alert kSilent{8, "DEV-2", DeviceState::Enforcing, DeviceState::Silent, "", 1766000060};

TEST(AlertChannelsConfig, RefusesEachFault) {
  ::setenv("NORVALE_TEST_SMTP_PASSWORD", "s3cret", 1);
  // Each case breaks one thing of a channel that parses.
  const std::string good =
      R"({"name":"mail","kind":"smtp","url":"smtp://mail.example.com:587","from":"n@example.com",)"
      R"("to":["ops@example.com"],"user":"n","password_env":"NORVALE_TEST_SMTP_PASSWORD"})";
  ASSERT_TRUE(parseChannels(R"({"channels":[)" + good + "]}")) << "the base case";
  struct Case {
    const char* what;
    std::string json;
  };
  auto with = [&](std::string_view from, std::string_view to) {
    std::string c = good;
    c.replace(c.find(from), from.size(), to);
    return R"({"channels":[)" + c + "]}";
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"no channels", R"({"channels":[]})"},
      {"unknown top member", R"({"chanels":[)" + good + "]}"},
      {"base_url not http", R"({"base_url":"ftp://x","channels":[)" + good + "]}"},
      {"base_url with a line break",
       R"({"base_url":"https://x/\r\nBcc: y@z","channels":[)" + good + "]}"},
      {"unknown kind", with(R"("kind":"smtp")", R"("kind":"pager")")},
      {"unknown member", with(R"("user":"n")", R"("user":"n","port":25)")},
      {"http url for mail", with("smtp://mail", "https://mail")},
      {"login in the url", with("smtp://mail", "smtp://n:pw@mail")},
      {"no from", with(R"("from":"n@example.com",)", "")},
      {"from with a header break", with("n@example.com", R"(n@example.com\r\nBcc: x@y)")},
      {"recipient without domain", with("ops@example.com", "ops")},
      {"empty recipients", with(R"(["ops@example.com"])", "[]")},
      {"user without password", with(R"(,"password_env":"NORVALE_TEST_SMTP_PASSWORD")", "")},
      {"password unset", with("NORVALE_TEST_SMTP_PASSWORD", "NORVALE_TEST_UNSET_VARIABLE")},
      {"password file missing", with(R"("password_env":"NORVALE_TEST_SMTP_PASSWORD")",
                                     R"("password_file":"/nonexistent/pw")")},
      {"two password sources",
       with(R"("user":"n")", R"("user":"n","password_file":"/etc/hostname")")},
      {"plain with a login", with(R"("user":"n")", R"("starttls":false,"user":"n")")},
      {"unreadable CA file",
       with(R"("user":"n")", R"("ca_file":"/nonexistent/ca.pem","user":"n")")},
      {"unknown state", with(R"("user":"n")", R"("states":["tampred"],"user":"n")")},
      {"empty states", with(R"("user":"n")", R"("states":[],"user":"n")")},
      {"bad name", with(R"("name":"mail")", R"("name":"ops mail")")},
      {"name twice", R"({"channels":[)" + good + "," + good + "]}"},
      {"chat url not http", R"({"channels":[{"kind":"text","url":"smtp://x"}]})"},
      {"mail member on a chat channel",
       R"({"channels":[{"kind":"card","url":"https://x/y","from":"a@b"}]})"},
  };
  for (const auto& c : cases) {
    auto r = parseChannels(c.json);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << c.what;
    }
  }
}

TEST(AlertChannelsConfig, ReadsWhatItIsGiven) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "pw", "from a file\n", 0600));
  auto r = parseChannels(fmt::format(
      R"({{"base_url":"https://r.example.com:8443","channels":[)"
      R"({{"kind":"smtp","url":"smtps://mail.example.com","from":"n@example.com","to":"ops@example.com",)"
      R"("user":"n","password_file":"{}","states":["tampered","key_changed"]}},)"
      R"({{"kind":"smtp","url":"smtp://127.0.0.1:25","from":"n@example.com","to":["a@x","b@x"],"starttls":false}},)"
      R"({{"name":"room","kind":"card","url":"https://chat.example.com/hook/abc"}}]}})",
      dir / "pw"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->baseUrl, "https://r.example.com:8443");
  ASSERT_EQ(r->channels.size(), 3u);
  const auto& mail = r->channels[0];
  EXPECT_EQ(mail.name, "smtp-1");
  EXPECT_EQ(mail.smtp.password, "from a file");
  EXPECT_EQ(mail.smtp.to, std::vector<std::string>{"ops@example.com"});
  EXPECT_FALSE(mail.smtp.plain);
  for (DeviceState s : kAllStates)
    EXPECT_EQ(wantsState(mail.states, s),
              s == DeviceState::Tampered || s == DeviceState::KeyChanged)
        << stateName(s);
  EXPECT_TRUE(r->channels[1].smtp.plain);
  EXPECT_EQ(r->channels[1].smtp.to.size(), 2u);
  EXPECT_EQ(r->channels[2].name, "room");
  EXPECT_EQ(r->channels[2].kind, ChannelKind::Card);
  EXPECT_TRUE(wantsState(r->channels[2].states, DeviceState::Enforcing));
}

TEST(SmtpChannel, DeliversOverStartTlsWithLoginAndHoldsTheFilter) {
  MailServer server({"--user", "norvale", "--password", "pa ss:word"});
  ASSERT_GT(server.port(), 0);
  ::setenv("NORVALE_TEST_SMTP_RIGHT", "pa ss:word", 1);
  auto config = parseChannels(fmt::format(
      R"({{"base_url":"https://r.example.com/","channels":[{{"name":"ops-mail","kind":"smtp",)"
      R"("url":"{}","from":"norvale@example.com","to":["ops@example.com","sec@example.com"],)"
      R"("user":"norvale","password_env":"NORVALE_TEST_SMTP_RIGHT","ca_file":"{}",)"
      R"("states":["tampered"]}}]}})",
      server.url(), server.caFile()));
  ASSERT_TRUE(config) << config.error().Text();
  LogSink log;
  {
    AlertChannels channels(*config, log.fn());
    // In order on one queue: had the silent alert passed the filter, it
    // would be the first message.
    channels.enqueue(kSilent);
    Alert broken = kTampered;
    broken.reason = "1 violation\r\nBcc: everyone@example.com";
    channels.enqueue(broken);
    // The server saves the message before the client reads its answer.
    ASSERT_TRUE(waitFor([&] { return log.count("attempt 1: status 250") == 1; }));
  }
  EXPECT_EQ(server.message(1),
            "Date: Wed, 17 Dec 2025 19:33:20 +0000\r\n"
            "From: norvale@example.com\r\n"
            "To: ops@example.com, sec@example.com\r\n"
            "Subject: [Norvale] DEV-1: enforcing -> tampered\r\n"
            "Message-ID: <norvale-alert-7-1766000000@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "DEV-1 went from enforcing to tampered (1 violation  Bcc: everyone@example.com) at "
            "2025-12-17T19:33:20Z.\r\n"
            "\r\n"
            "Device: DEV-1\r\n"
            "Change: enforcing -> tampered\r\n"
            "Reason: 1 violation  Bcc: everyone@example.com\r\n"
            "Time:   2025-12-17T19:33:20Z\r\n"
            "Alert:  7\r\n"
            "\r\n"
            "Device page: https://r.example.com/devices/DEV-1\r\n");
  auto env = server.envelope(1);
  EXPECT_EQ(env["from"], "norvale@example.com");
  EXPECT_EQ(env["to"], nlohmann::json::array({"ops@example.com", "sec@example.com"}));
  EXPECT_EQ(env["tls"], true);
  EXPECT_EQ(env["user"], "norvale");
  EXPECT_FALSE(server.has(2));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "channel ops-mail: smtp for tampered",
          "channel ops-mail: alert 7 for DEV-1 (enforcing -> tampered) attempt 1: status 250"}));
}

TEST(SmtpChannel, AWrongPasswordIsRetriedAndLoggedWithoutIt) {
  MailServer server({"--user", "norvale", "--password", "right"});
  ASSERT_GT(server.port(), 0);
  const std::string wrong = "Wr0ng-Secret-4711";
  ChannelsConfig config;
  config.channels.push_back({.name = "mail",
                             .kind = ChannelKind::Smtp,
                             .smtp = {.url = server.url(),
                                      .from = "norvale@example.com",
                                      .to = {"ops@example.com"},
                                      .user = "norvale",
                                      .password = wrong,
                                      .caFile = server.caFile()}});
  LogSink log;
  {
    AlertChannels channels(config, log.fn(),
                           {.maxAttempts = 3, .firstPause = std::chrono::milliseconds(10)});
    channels.enqueue(kTampered);
    ASSERT_TRUE(waitFor([&] { return log.count("channel mail: alert 7 given up") == 1; }));
    auto f = channels.figures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].figures.failedAttempts, 3u);
    EXPECT_EQ(f[0].figures.givenUp, 1u);
    EXPECT_EQ(f[0].figures.delivered, 0u);
  }
  EXPECT_EQ(log.count("attempt"), 3u);
  EXPECT_EQ(log.count(wrong), 0u);
  EXPECT_EQ(server.logins(), "refused norvale\nrefused norvale\nrefused norvale\n");
  EXPECT_FALSE(server.has(1));
  // The refusal is told apart from a server out of reach.
  auto once = SmtpSender(config.channels[0].smtp).send(kTampered, {});
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().Is(ErrorKind::Refused)) << once.error().Text();
}

TEST(SmtpChannel, TlsIsRequiredAndItsCertificateChecked) {
  MailServer tls({});
  MailServer relay({"--no-tls"});
  ASSERT_GT(tls.port(), 0);
  ASSERT_GT(relay.port(), 0);
  struct Case {
    const char* what;
    const MailServer& server;
    std::string url;
    std::string caFile;
    bool plain;
    bool delivered;
  };
  const Case cases[] = {
      {"STARTTLS with the private CA", tls, tls.url(), tls.caFile(), false, true},
      {"STARTTLS, certificate not trusted", tls, tls.url(), "", false, false},
      {"a relay without STARTTLS is refused", relay, relay.url(), "", false, false},
      {"a relay told to be plain", relay, relay.url(), "", true, true},
      {"smtps to a server that speaks STARTTLS", tls, tls.url("smtps"), tls.caFile(), false, false},
  };
  int tlsCount = 0, relayCount = 0;
  for (const auto& c : cases) {
    SmtpSender sender({.url = c.url,
                       .from = "norvale@example.com",
                       .to = {"ops@example.com"},
                       .caFile = c.caFile,
                       .plain = c.plain,
                       .limit = std::chrono::seconds(20)});
    auto r = sender.send(kTampered, {});
    EXPECT_EQ(r.has_value(), c.delivered) << c.what << ": " << (r ? *r : r.error().Text());
    int& count = &c.server == &tls ? tlsCount : relayCount;
    if (c.delivered) {
      ++count;
      EXPECT_TRUE(c.server.has(count)) << c.what;
      EXPECT_EQ(c.server.envelope(count)["tls"], !c.plain) << c.what;
    }
    EXPECT_FALSE(c.server.has(count + 1)) << c.what;
  }
}

TEST(SmtpChannel, StoppingAbandonsAnAttemptInFlight) {
  MailServer mute({"--mute"});
  ASSERT_GT(mute.port(), 0);
  SmtpSender sender({.url = mute.url(),
                     .from = "norvale@example.com",
                     .to = {"ops@example.com"},
                     .limit = std::chrono::seconds(120)});
  std::stop_source stop;
  Result<std::string> r;
  std::thread attempt([&] { r = sender.send(kTampered, stop.get_token()); });
  EXPECT_TRUE(waitFor([&] { return !mute.connections().empty(); }));
  stop.request_stop();
  attempt.join();
  // Waiting out the time limit would have failed otherwise.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ECANCELED)) << r.error().Text();
}

TEST(ChatChannels, WithoutTheServersAddressNoLink) {
  EXPECT_EQ(chatTextBody(kSilent, ""),
            R"({"text":"Norvale: DEV-2 went from enforcing to silent at 2025-12-17T19:34:20Z"})");
  std::string card = chatCardBody(kTampered, "");
  EXPECT_TRUE(card.ends_with(R"({"name":"Alert","value":"7"}]}]})")) << card;
  EXPECT_EQ(devicePageUrl("", "DEV-1"), "");
}

TEST(ChatChannels, PostTheirExactJson) {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> received;
  auto srv = HttpServer::start({.listen = "127.0.0.1:0", .ioThreads = 1, .workers = 1},
                               [&](const Request& r) {
                                 std::lock_guard lock(mu);
                                 received[r.path].push_back(r.body);
                                 return Response{};
                               });
  ASSERT_TRUE(srv);
  std::string base = fmt::format("http://127.0.0.1:{}", (*srv)->port());
  auto config = parseChannels(
      fmt::format(R"({{"base_url":"https://r.example.com","channels":[)"
                  R"({{"kind":"text","url":"{0}/text"}},)"
                  R"({{"kind":"card","url":"{0}/card","states":["tampered","enforcing"]}},)"
                  R"({{"kind":"webhook","url":"{0}/hook","states":["silent"]}}]}})",
                  base));
  ASSERT_TRUE(config) << config.error().Text();
  {
    AlertChannels channels(*config, {});
    channels.enqueue(kSilent);
    channels.enqueue(kTampered);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      return received["/text"].size() == 2 && received["/card"].size() == 1 &&
             received["/hook"].size() == 1;
    }));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(received["/text"][0],
            R"({"text":"Norvale: DEV-2 went from enforcing to silent at 2025-12-17T19:34:20Z )"
            R"(https://r.example.com/devices/DEV-2"})");
  EXPECT_EQ(received["/card"][0],
            R"({"@type":"MessageCard","@context":"https://schema.org/extensions",)"
            R"("summary":"Norvale: DEV-1: enforcing -\u003e tampered","themeColor":"C62828",)"
            R"("title":"DEV-1: enforcing -\u003e tampered","sections":[{"facts":[)"
            R"({"name":"Device","value":"DEV-1"},{"name":"From","value":"enforcing"},)"
            R"({"name":"To","value":"tampered"},{"name":"Reason","value":"1 violation"},)"
            R"({"name":"At","value":"2025-12-17T19:33:20Z"},{"name":"Alert","value":"7"}]}],)"
            R"("potentialAction":[{"@type":"OpenUri","name":"Open device page",)"
            R"("targets":[{"os":"default","uri":"https://r.example.com/devices/DEV-1"}]}]})");
  EXPECT_EQ(received["/hook"][0], Webhook::bodyOf(kSilent));
}

}  // namespace
}  // namespace norvale::report
