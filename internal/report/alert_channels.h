#pragma once

// Where alerts go besides the alert table: the channels an administrator
// lists in a small JSON file (mail servers, chat rooms, webhooks), each with
// the states it cares about, each delivering through a queue of its own so
// that a slow or failing one holds up no other.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/report/delivery_queue.h"
#include "internal/report/smtp_sender.h"

namespace norvale::report {

enum class ChannelKind : uint8_t {
  Smtp,     // an e-mail per alert
  Text,     // chat: {"text": ...}
  Card,     // chat: a card with a title and facts
  Webhook,  // the webhook's own JSON object
};

struct ChannelConfig {
  std::string name;  // in the log and the metrics
  ChannelKind kind = ChannelKind::Webhook;
  std::string url;
  uint32_t states = ~0u;  // bit N: alerts into the state numbered N
  SmtpOptions smtp;       // kind Smtp only
};

inline bool wantsState(uint32_t states, DeviceState to) {
  return (states >> static_cast<unsigned>(to)) & 1u;
}

struct ChannelsConfig {
  std::string baseUrl;  // the server's public address, for links to device pages
  std::vector<ChannelConfig> channels;
};

// The channels file's text, checked whole; passwords are read from the
// files or environment variables it names. An error names the channel and
// the member at fault, never a secret.
Result<ChannelsConfig> parseChannels(std::string_view json);
// The same of a file.
Result<ChannelsConfig> loadChannels(const std::string& path);

class AlertChannels {
 public:
  // Starts one delivery thread per channel.
  AlertChannels(ChannelsConfig config, Logf log, DeliveryOptions delivery = {});

  // Queues the alert on every channel that wants its new state; never blocks
  // on the network.
  void enqueue(const Alert& a);

  struct Figures {
    std::string channel;
    DeliveryFigures figures;
  };
  std::vector<Figures> figures() const;

 private:
  struct Channel {
    std::string name;
    uint32_t states;
    std::unique_ptr<DeliveryQueue> queue;
  };
  std::vector<Channel> channels_;
};

}  // namespace norvale::report
