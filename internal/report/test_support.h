#pragma once

// Test helpers of the reporting server: a database per test on the backend
// the test run names, and a device that signs its own chain.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"
#include "internal/report/db.h"

namespace norvale::report::testing {

// NORVALE_TEST_DB=pg runs on the cluster whose state file (written by
// tests/report/pg_cluster.sh) NORVALE_PG_STATE names; anything else means SQLite.
inline bool usePostgres() {
  const char* v = std::getenv("NORVALE_TEST_DB");
  return v && std::string(v) == "pg";
}

inline std::string randomName(std::string_view prefix) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return std::string(prefix) + std::to_string(rng() % 1000000000000ULL);
}

// A fresh, empty database; its files or the PostgreSQL database go away with it.
class TestDatabase {
 public:
  TestDatabase() {
    if (usePostgres()) {
      std::ifstream in(NORVALE_PG_STATE);
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with("url=")) base_ = line.substr(4);
      if (base_.empty()) {
        error_ = "no PostgreSQL cluster: " NORVALE_PG_STATE " is missing";
        return;
      }
      name_ = randomName("t");
      auto admin = openPostgres(base_);
      if (!admin) {
        error_ = admin.error().Text();
        return;
      }
      if (auto ok = (*admin)->script("CREATE DATABASE " + name_); !ok) error_ = ok.error().Text();
      url_ = base_ + " dbname=" + name_;  // the later dbname wins in libpq
    } else {
      dir_ = std::filesystem::temp_directory_path() / randomName("norvale-report-test-");
      std::filesystem::create_directories(dir_);
      url_ = "sqlite:" + (dir_ / "report.db").string();
    }
  }
  ~TestDatabase() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!name_.empty()) {
      if (auto admin = openPostgres(base_))
        (void)(*admin)->script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string base_, name_, url_, error_;
  std::filesystem::path dir_;
};

// A device with its own key that writes a correct chain.
class FakeDevice {
 public:
  explicit FakeDevice(std::string id, char seed = 'd')
      : id_(std::move(id)), key_(compliance::keyPairFromSeed(std::string(32, seed))) {}

  const std::string& id() const { return id_; }
  std::string publicKey() const { return compliance::publicKeyBase64(key_.pub); }
  const compliance::KeyPair& key() const { return key_; }
  int64_t sequence() const { return seq_; }

  // The next event's line; the chain moves on.
  std::string next(const std::string& type, const std::string& payload = "{}",
                   const std::string& createdAt = "2026-01-02T03:04:05Z") {
    compliance::Signable s{id_,   seq_ + 1, type,   createdAt, "00112233aabbccdd", "norvale-test",
                           head_, "",       payload};
    if (type == "heartbeat")
      s.StateHash = compliance::sha256Base64(*compliance::compactJSON(payload));
    std::string canonical = *compliance::encodeSignable(s);
    compliance::Event e{s.DeviceUUID,
                        s.Sequence,
                        s.Type,
                        s.CreatedAt,
                        s.BootID,
                        s.Process,
                        s.PreviousHash,
                        compliance::sha256Base64(canonical),
                        s.StateHash,
                        s.Payload,
                        compliance::sign(key_.priv, canonical)};
    seq_ = e.Sequence;
    head_ = e.EventHash;
    return *compliance::encodeEvent(e);
  }

  // Moves the chain back, as a device does whose ledger was cut off.
  void rewind(int64_t seq, std::string hash) {
    seq_ = seq;
    head_ = std::move(hash);
  }

 private:
  std::string id_;
  compliance::KeyPair key_;
  int64_t seq_ = 0;
  std::string head_;
};

}  // namespace norvale::report::testing
