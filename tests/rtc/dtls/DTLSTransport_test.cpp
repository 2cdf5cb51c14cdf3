#include "rtc/dtls/DTLSTransport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtc/srtp/SRTPSession.h"

namespace tavrin::rtc::dtls {
namespace {

using namespace std::chrono_literals;
using srtp::SRTPProfile;

// Certificates are made once: generating them is the slow part and every
// test only needs two distinct ones (plus a stranger for mismatches).
class Certificates {
 public:
  static const Certificate& Client() { return get().client_; }
  static const Certificate& Server() { return get().server_; }
  static const Certificate& Stranger() { return get().stranger_; }

 private:
  static Certificates& get() {
    static Certificates certificates;
    return certificates;
  }
  Certificates()
      : client_(Certificate::Generate().value()),
        server_(Certificate::Generate().value()),
        stranger_(Certificate::Generate().value()) {}
  Certificate client_, server_, stranger_;
};

struct Side {
  std::unique_ptr<DTLSTransport> transport;
  std::vector<DTLSState> states;
  Error failure;
  std::vector<std::string> received;

  void DrainEvents() {
    while (auto event = transport->PollEvent()) {
      if (auto* change = std::get_if<DTLSStateChange>(&*event)) {
        states.push_back(change->state);
        if (change->state == DTLSState::Failed) failure = change->error;
      } else {
        const auto& data = std::get<DTLSApplicationData>(*event).data;
        received.emplace_back(data.begin(), data.end());
      }
    }
  }
};

DTLSConfig configFor(DTLSRole role, const Certificate& peer) {
  DTLSConfig config;
  config.role = role;
  config.remoteFingerprint = peer.SHA256Fingerprint();
  return config;
}

// A client and a server joined back to back in memory. The clock stands
// still: only retransmission depends on time passing, and that test runs on
// the real clock (see LostFlightsAreRetransmitted).
class DTLSPair {
 public:
  // Returns true to drop a datagram; fromClient tells its direction.
  using DropFn = std::function<bool(bool fromClient, const std::vector<uint8_t>&)>;

  DTLSPair(DTLSConfig clientConfig, DTLSConfig serverConfig) {
    auto c = DTLSTransport::Create(clientConfig, Certificates::Client());
    auto s = DTLSTransport::Create(serverConfig, Certificates::Server());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    client.transport = std::move(c).value();
    server.transport = std::move(s).value();
  }
  DTLSPair()
      : DTLSPair(configFor(DTLSRole::Client, Certificates::Server()),
                 configFor(DTLSRole::Server, Certificates::Client())) {}

  void Start() {
    ASSERT_FALSE(server.transport->Start(now));
    ASSERT_FALSE(client.transport->Start(now));
  }

  // Delivers datagrams both ways until neither side has anything to send.
  void Pump(const DropFn& drop = nullptr) {
    for (int round = 0; round < 100; ++round) {
      // Both directions move in every round, whatever the first one did.
      const bool fromClient = move(client, server, true, drop);
      const bool fromServer = move(server, client, false, drop);
      const bool moved = fromClient || fromServer;
      client.DrainEvents();
      server.DrainEvents();
      if (!moved) return;
    }
    ADD_FAILURE() << "datagrams kept flowing";
  }

  void Handshake() {
    Start();
    Pump();
  }

  SteadyTime now = SteadyTime(1000s);
  Side client, server;
  size_t largestDatagram = 0;

 private:
  bool move(Side& from, Side& to, bool fromClient, const DropFn& drop) {
    bool moved = false;
    while (auto datagram = from.transport->PollTransmit()) {
      moved = true;
      largestDatagram = std::max(largestDatagram, datagram->size());
      if (drop && drop(fromClient, *datagram)) continue;
      to.transport->HandleInput(*datagram, now);
    }
    return moved;
  }
};

bool connected(const Side& side) { return side.transport->State() == DTLSState::Connected; }

TEST(DTLSTransport, HandshakeExportsMatchingKeys) {
  struct Case {
    std::string name;
    std::vector<SRTPProfile> client, server;
    SRTPProfile want;
  } cases[] = {
      {"both offer both",
       {SRTPProfile::AEAD_AES_128_GCM, SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       {SRTPProfile::AEAD_AES_128_GCM, SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       SRTPProfile::AEAD_AES_128_GCM},
      {"server only AES-CM",
       {SRTPProfile::AEAD_AES_128_GCM, SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       {SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       SRTPProfile::AES_CM_128_HMAC_SHA1_80},
      {"client only AES-CM",
       {SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       {SRTPProfile::AEAD_AES_128_GCM, SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       SRTPProfile::AES_CM_128_HMAC_SHA1_80},
      {"server prefers AES-CM",
       {SRTPProfile::AEAD_AES_128_GCM, SRTPProfile::AES_CM_128_HMAC_SHA1_80},
       {SRTPProfile::AES_CM_128_HMAC_SHA1_80, SRTPProfile::AEAD_AES_128_GCM},
       SRTPProfile::AES_CM_128_HMAC_SHA1_80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTLSConfig clientConfig = configFor(DTLSRole::Client, Certificates::Server());
    DTLSConfig serverConfig = configFor(DTLSRole::Server, Certificates::Client());
    clientConfig.srtpProfiles = c.client;
    serverConfig.srtpProfiles = c.server;
    DTLSPair pair(clientConfig, serverConfig);
    pair.Handshake();
    ASSERT_TRUE(connected(pair.client)) << pair.client.failure.Message();
    ASSERT_TRUE(connected(pair.server)) << pair.server.failure.Message();
    EXPECT_EQ(pair.client.states, (std::vector{DTLSState::Connecting, DTLSState::Connected}));
    EXPECT_EQ(pair.server.states, (std::vector{DTLSState::Connecting, DTLSState::Connected}));
    EXPECT_FALSE(pair.client.transport->PollTimeout()) << "no timer once connected";

    const DTLSSRTPKeys& ck = *pair.client.transport->SRTPKeys();
    const DTLSSRTPKeys& sk = *pair.server.transport->SRTPKeys();
    EXPECT_EQ(ck.profile, c.want);
    EXPECT_EQ(sk.profile, c.want);
    EXPECT_EQ(ck.Local(), sk.Remote()) << "client write key is the server's read key";
    EXPECT_EQ(ck.Remote(), sk.Local());
    EXPECT_EQ(ck.client, sk.client);
    EXPECT_NE(ck.client, ck.server);
    EXPECT_EQ(ck.Local().key.size(), srtp::SRTPKeyLength(c.want));
    EXPECT_EQ(ck.Local().salt.size(), srtp::SRTPSaltLength(c.want));

    // The exported keys drive SRTP end to end.
    auto out = srtp::SRTPSession::Create(ck.profile, ck.Local(), ck.Remote());
    auto in = srtp::SRTPSession::Create(sk.profile, sk.Local(), sk.Remote());
    ASSERT_TRUE(out.ok() && in.ok());
    std::vector<uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 1, 0xca, 0xfe, 0xba, 0xbe, 'h', 'i'};
    std::vector<uint8_t> packet = rtp;
    ASSERT_FALSE(out.value()->ProtectRTP(packet));
    ASSERT_FALSE(in.value()->UnprotectRTP(packet));
    EXPECT_EQ(packet, rtp);
  }
}

TEST(DTLSTransport, NoCommonSRTPProfileFailsBothSides) {
  DTLSConfig clientConfig = configFor(DTLSRole::Client, Certificates::Server());
  DTLSConfig serverConfig = configFor(DTLSRole::Server, Certificates::Client());
  clientConfig.srtpProfiles = {SRTPProfile::AEAD_AES_128_GCM};
  serverConfig.srtpProfiles = {SRTPProfile::AES_CM_128_HMAC_SHA1_80};
  DTLSPair pair(clientConfig, serverConfig);
  pair.Handshake();
  for (Side* side : {&pair.client, &pair.server}) {
    EXPECT_EQ(side->transport->State(), DTLSState::Failed);
    EXPECT_EQ(side->failure.Message(), "DTLS handshake failed: no SRTP protection profile was agreed");
    EXPECT_FALSE(side->transport->SRTPKeys());
  }
}

TEST(DTLSTransport, RemoteFingerprintIsEnforced) {
  auto withAlgorithm = [](const Certificate& c, const char* algorithm) {
    return Fingerprint::OfCertificate(c.X509Certificate(), algorithm).value();
  };
  Fingerprint flipped = Certificates::Server().SHA256Fingerprint();
  flipped.digest.back() ^= 1;
  const std::string mismatch = "does not match the signalled fingerprint";
  const std::string alert = "alert bad certificate";  // the other side's rejection
  struct Case {
    std::string name;
    Fingerprint clientExpects, serverExpects;
    std::string clientFailure, serverFailure;  // empty: connects
  } cases[] = {
      {"sha-1", withAlgorithm(Certificates::Server(), "sha-1"),
       withAlgorithm(Certificates::Client(), "sha-1"), "", ""},
      {"sha-384 and sha-512", withAlgorithm(Certificates::Server(), "sha-384"),
       withAlgorithm(Certificates::Client(), "sha-512"), "", ""},
      {"server presents a stranger's certificate", Certificates::Stranger().SHA256Fingerprint(),
       Certificates::Client().SHA256Fingerprint(), mismatch, alert},
      {"one bit off", flipped, Certificates::Client().SHA256Fingerprint(), mismatch, alert},
      {"client presents a stranger's certificate", Certificates::Server().SHA256Fingerprint(),
       Certificates::Stranger().SHA256Fingerprint(), alert, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTLSConfig clientConfig = configFor(DTLSRole::Client, Certificates::Server());
    DTLSConfig serverConfig = configFor(DTLSRole::Server, Certificates::Client());
    clientConfig.remoteFingerprint = c.clientExpects;
    serverConfig.remoteFingerprint = c.serverExpects;
    DTLSPair pair(clientConfig, serverConfig);
    pair.Handshake();
    for (auto [side, want] :
         {std::pair{&pair.client, c.clientFailure}, std::pair{&pair.server, c.serverFailure}}) {
      if (want.empty()) {
        EXPECT_TRUE(connected(*side)) << side->failure.Message();
        continue;
      }
      EXPECT_EQ(side->transport->State(), DTLSState::Failed);
      EXPECT_EQ(side->failure.Message().rfind("DTLS handshake failed: ", 0), 0u) << side->failure.Message();
      EXPECT_NE(side->failure.Message().find(want), std::string::npos) << side->failure.Message();
      EXPECT_FALSE(side->transport->SRTPKeys()) << "no keys without an authenticated peer";
    }
    if (c.clientFailure == mismatch) {
      EXPECT_EQ(
          pair.client.failure.Message(),
          "DTLS handshake failed: the peer's certificate does not match the signalled fingerprint: got " +
              Certificates::Server().SHA256Fingerprint().String() + ", want " + c.clientExpects.String());
    }
  }
}

TEST(DTLSTransport, DatagramsStayWithinTheMTU) {
  for (size_t mtu : {size_t{1200}, size_t{300}}) {
    SCOPED_TRACE(mtu);
    DTLSConfig clientConfig = configFor(DTLSRole::Client, Certificates::Server());
    DTLSConfig serverConfig = configFor(DTLSRole::Server, Certificates::Client());
    clientConfig.mtu = serverConfig.mtu = mtu;
    DTLSPair pair(clientConfig, serverConfig);
    pair.Handshake();
    EXPECT_TRUE(connected(pair.client) && connected(pair.server));
    EXPECT_LE(pair.largestDatagram, mtu);
  }
}

// OpenSSL times retransmissions with its own clock, so this test runs on the
// real steady clock and waits for the deadlines the transport reports.
TEST(DTLSTransport, LostFlightsAreRetransmitted) {
  for (bool loseClientHello : {true, false}) {
    SCOPED_TRACE(loseClientHello ? "ClientHello lost" : "server flight lost");
    DTLSConfig clientConfig = configFor(DTLSRole::Client, Certificates::Server());
    DTLSConfig serverConfig = configFor(DTLSRole::Server, Certificates::Client());
    clientConfig.initialRetransmitTimeout = serverConfig.initialRetransmitTimeout = 50ms;
    DTLSPair pair(clientConfig, serverConfig);
    pair.now = SteadyClock::now();
    SteadyTime start = pair.now;
    pair.Start();
    ASSERT_TRUE(pair.client.transport->PollTimeout());
    EXPECT_LE(*pair.client.transport->PollTimeout(), start + 50ms);
    EXPECT_GT(*pair.client.transport->PollTimeout(), start);

    // Lose the first flight in one direction.
    bool lost = false;
    pair.Pump([&](bool fromClient, const std::vector<uint8_t>&) {
      if (fromClient != loseClientHello || lost) return false;
      return lost = true;
    });
    ASSERT_TRUE(lost);
    ASSERT_FALSE(connected(pair.client));

    Side& waiting = loseClientHello ? pair.client : pair.server;
    waiting.transport->HandleTimeout(start);
    EXPECT_FALSE(waiting.transport->PollTransmit()) << "nothing before the deadline";

    SteadyTime giveUp = SteadyClock::now() + 10s;
    while (!connected(pair.client) && SteadyClock::now() < giveUp) {
      std::optional<SteadyTime> due = waiting.transport->PollTimeout();
      ASSERT_TRUE(due);
      std::this_thread::sleep_until(*due);
      pair.now = SteadyClock::now();
      waiting.transport->HandleTimeout(pair.now);
      pair.Pump();
    }
    EXPECT_TRUE(connected(pair.client)) << pair.client.failure.Message();
    EXPECT_TRUE(connected(pair.server)) << pair.server.failure.Message();
    EXPECT_GE(SteadyClock::now() - start, 50ms);
  }
}

TEST(DTLSTransport, ServerKeepsDatagramsThatArriveBeforeStart) {
  DTLSPair pair;
  ASSERT_FALSE(pair.client.transport->Start(pair.now));
  pair.Pump();  // the ClientHello reaches a server that has not started
  EXPECT_EQ(pair.server.transport->State(), DTLSState::New);
  ASSERT_FALSE(pair.server.transport->Start(pair.now));
  pair.Pump();
  EXPECT_TRUE(connected(pair.client) && connected(pair.server));
}

TEST(DTLSTransport, ApplicationDataBothWays) {
  DTLSPair pair;
  EXPECT_TRUE(pair.client.transport->Send(std::vector<uint8_t>{1, 2, 3}));
  pair.Handshake();
  ASSERT_TRUE(connected(pair.client) && connected(pair.server));

  std::string big(1100, 'x');
  for (const std::string& message : {std::string("hello"), big}) {
    ASSERT_FALSE(pair.client.transport->Send(
        std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size())));
  }
  ASSERT_FALSE(pair.server.transport->Send(std::vector<uint8_t>{'o', 'k'}));
  EXPECT_TRUE(pair.server.transport->Send(std::vector<uint8_t>{}));
  pair.Pump();
  EXPECT_EQ(pair.server.received, (std::vector<std::string>{"hello", big}));
  EXPECT_EQ(pair.client.received, (std::vector<std::string>{"ok"}));
}

TEST(DTLSTransport, CloseSendsCloseNotify) {
  DTLSPair pair;
  pair.Handshake();
  pair.client.transport->Close();
  pair.client.transport->Close();
  pair.Pump();
  EXPECT_EQ(pair.client.states.back(), DTLSState::Closed);
  EXPECT_EQ(pair.server.states.back(), DTLSState::Closed);
  EXPECT_EQ(std::count(pair.client.states.begin(), pair.client.states.end(), DTLSState::Closed), 1);
  EXPECT_TRUE(pair.server.transport->Send(std::vector<uint8_t>{1}));
  EXPECT_TRUE(pair.client.transport->Send(std::vector<uint8_t>{1}));
}

TEST(DTLSTransport, GarbageIsDropped) {
  std::mt19937 rng(4);
  auto random = [&](size_t n, int first) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    if (first >= 0) v[0] = static_cast<uint8_t>(first);
    return v;
  };
  std::vector<std::vector<uint8_t>> garbage = {
      {0x16},
      {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},        // header claiming 64 KiB
      {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4},  // epoch 1 record, bad MAC
      random(1200, 0x16),
      random(1200, 0x17),
      random(40, 0x15),
      random(13, -1),
      random(2000, 0x14),
  };

  DTLSPair pair;
  ASSERT_FALSE(pair.server.transport->Start(pair.now));
  for (const auto& g : garbage) pair.server.transport->HandleInput(g, pair.now);
  EXPECT_EQ(pair.server.transport->State(), DTLSState::Connecting);
  ASSERT_FALSE(pair.client.transport->Start(pair.now));
  // Garbage in the middle of the handshake, and a truncated ClientHello.
  auto hello = pair.client.transport->PollTransmit();
  ASSERT_TRUE(hello);
  pair.server.transport->HandleInput(std::span(hello->data(), hello->size() / 2), pair.now);
  for (const auto& g : garbage) pair.client.transport->HandleInput(g, pair.now);
  pair.server.transport->HandleInput(*hello, pair.now);
  pair.Pump();
  ASSERT_TRUE(connected(pair.client)) << pair.client.failure.Message();
  ASSERT_TRUE(connected(pair.server)) << pair.server.failure.Message();

  for (const auto& g : garbage) {
    pair.client.transport->HandleInput(g, pair.now);
    pair.server.transport->HandleInput(g, pair.now);
  }
  ASSERT_FALSE(pair.client.transport->Send(std::vector<uint8_t>{'s', 't', 'i', 'l', 'l'}));
  pair.Pump();
  EXPECT_TRUE(connected(pair.client) && connected(pair.server));
  EXPECT_EQ(pair.server.received, (std::vector<std::string>{"still"}));
}

// A protected record too short to hold the AEAD nonce and tag must be
// discarded like any other bad record, not end the connection.
TEST(DTLSTransport, ShortProtectedRecordsAreDropped) {
  auto record = [](size_t length) {
    std::vector<uint8_t> r = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, static_cast<uint8_t>(length)};
    for (size_t i = 0; i < length; ++i) r.push_back(static_cast<uint8_t>(i * 31 + 7));
    return r;
  };
  DTLSPair pair;
  ASSERT_FALSE(pair.server.transport->Start(pair.now));
  ASSERT_FALSE(pair.client.transport->Start(pair.now));
  // Early ones are buffered as next-epoch records during the handshake.
  for (size_t length = 1; length < 24; length += 2)
    pair.client.transport->HandleInput(record(length), pair.now);
  pair.Pump();
  ASSERT_TRUE(connected(pair.client)) << pair.client.failure.Message();
  for (size_t length = 0; length <= 40; ++length) {
    for (Side* side : {&pair.client, &pair.server}) side->transport->HandleInput(record(length), pair.now);
  }
  // Two short records in one datagram behind a valid-looking one.
  std::vector<uint8_t> packed = record(30);
  for (size_t length : {5, 9}) {
    auto r = record(length);
    packed.insert(packed.end(), r.begin(), r.end());
  }
  pair.server.transport->HandleInput(packed, pair.now);
  ASSERT_FALSE(pair.client.transport->Send(std::vector<uint8_t>{'o', 'k'}));
  ASSERT_FALSE(pair.server.transport->Send(std::vector<uint8_t>{'o', 'k'}));
  pair.Pump();
  EXPECT_TRUE(connected(pair.client)) << pair.client.failure.Message();
  EXPECT_TRUE(connected(pair.server)) << pair.server.failure.Message();
  EXPECT_EQ(pair.client.received, std::vector<std::string>{"ok"});
  EXPECT_EQ(pair.server.received, std::vector<std::string>{"ok"});
}

TEST(DTLSTransport, Misuse) {
  DTLSConfig noFingerprint;
  auto t = DTLSTransport::Create(noFingerprint, Certificates::Client());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "DTLS transport: no remote certificate fingerprint");

  DTLSConfig noProfiles = configFor(DTLSRole::Client, Certificates::Server());
  noProfiles.srtpProfiles.clear();
  EXPECT_FALSE(DTLSTransport::Create(noProfiles, Certificates::Client()).ok());

  DTLSConfig tinyMTU = configFor(DTLSRole::Client, Certificates::Server());
  tinyMTU.mtu = 100;
  auto tiny = DTLSTransport::Create(tinyMTU, Certificates::Client());
  ASSERT_FALSE(tiny.ok());
  EXPECT_NE(tiny.error().Message().find("MTU 100"), std::string::npos) << tiny.error().Message();

  DTLSPair pair;
  EXPECT_FALSE(pair.client.transport->PollTimeout()) << "no timer before Start";
  ASSERT_FALSE(pair.client.transport->Start(pair.now));
  EXPECT_EQ(pair.client.transport->Start(pair.now).Message(),
            "DTLS transport: Start called in state connecting");
}

TEST(DTLSTransport, TransportOutlivesItsCertificate) {
  auto certificate = Certificate::Generate();
  ASSERT_TRUE(certificate.ok());
  Fingerprint fp = certificate->SHA256Fingerprint();
  auto client =
      DTLSTransport::Create(configFor(DTLSRole::Client, Certificates::Server()), certificate.value());
  ASSERT_TRUE(client.ok());
  { Certificate gone = std::move(certificate).value(); }
  DTLSConfig serverConfig = configFor(DTLSRole::Server, Certificates::Client());
  serverConfig.remoteFingerprint = fp;
  DTLSPair pair(configFor(DTLSRole::Client, Certificates::Server()), serverConfig);
  pair.client.transport = std::move(client).value();
  pair.Handshake();
  EXPECT_TRUE(connected(pair.client) && connected(pair.server)) << pair.server.failure.Message();
}

}  // namespace
}  // namespace tavrin::rtc::dtls
